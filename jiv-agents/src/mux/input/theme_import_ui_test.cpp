// The theme import panel: typing a source into its path field, the import task
// it starts and the preview landing only for the panel that asked, a refused
// source keeping the typed text, and the missing picker.

#include "mux/input/theme_import_ui.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/settings_keys.h"
#include "mux/input/testing/aux_fixture.h"
#include "mux/settings/theme.h"
#include "mux/settings/theme_import_task.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using Kind = AuxAction::Kind;
using testing::AuxFixture;

struct ImportPanel : ::testing::Test {
  AuxFixture f;
  void SetUp() override {
    std::filesystem::remove_all(theme::themes_dir());
    f.aio.import_queue = std::make_shared<theme_import::ImportQueue>();
    f.view.aux.tab = SettingsTab::Theme;
    open_settings(f.view);
    ASSERT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  }
  void type(std::string_view keys) {
    for (auto key : settings_modal::key_units(keys)) ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, key));
  }
  std::string field() const { return f.view.aux.theme_import_path ? f.view.aux.theme_import_path->text : "<none>"; }
  // The one report of the task started last.
  theme_import::ImportMsg report() {
    std::optional<theme_import::ImportMsg> got;
    EXPECT_TRUE(t::eventually([&] { return (got = f.aio.import_queue->try_pop()).has_value(); }));
    return got ? std::move(*got) : theme_import::ImportMsg{};
  }
};

TEST_F(ImportPanel, TypingGoesToThePathField) {
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::PathEntry);
  type("jké");
  EXPECT_EQ(field(), "jké");  // j and k are text here, not movement
  type("\x7f");
  EXPECT_EQ(field(), "jk");
  EXPECT_EQ(f.view.aux.theme_import_path->cursor, 2u);
  // Esc steps out of the panel, back to the theme list.
  type("\x1b");
  EXPECT_FALSE(f.view.aux.theme_import);
  ASSERT_TRUE(f.view.aux.popup);
}

TEST_F(ImportPanel, ATypedFileIsPreviewedThenSaved) {
  const auto file = t::tree() / "src" / "My Theme!.toml";
  t::write_file(file, "dim = \"grey\"\n");
  type(file.string() + "\r");
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::Loading);
  EXPECT_TRUE(theme_import_ui::apply_result(f.view, report()));
  ASSERT_EQ(f.view.aux.theme_import, ThemeImportStage::Preview);
  ASSERT_EQ(f.view.aux.theme_import_preview->candidates.size(), 1u);
  EXPECT_EQ(f.view.aux.theme_import_preview->candidates[0].name, "my-theme");
  EXPECT_EQ(f.view.aux.theme_import_label, file.string());
  // The preview's save row saves and applies it.
  const auto& acts = f.view.aux.popup->actions;
  const auto save = std::find(acts.begin(), acts.end(), AuxAction::of(Kind::ThemeImportSave));
  ASSERT_NE(save, acts.end());
  f.view.aux.popup->popup.select(static_cast<size_t>(save - acts.begin()));
  type("\r");
  EXPECT_EQ(f.view.theme.name, "my-theme");
  EXPECT_TRUE(std::filesystem::is_regular_file(theme::themes_dir() / "my-theme.toml"));
}

TEST_F(ImportPanel, AReportForAClosedPanelIsDropped) {
  const auto file = t::tree() / "src" / "dusk.toml";
  t::write_file(file, "dim = \"grey\"\n");
  type(file.string() + "\r");
  auto late = report();
  // Closed and opened again meanwhile: the old task's report does not land.
  type("\x1b");
  ASSERT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  EXPECT_FALSE(theme_import_ui::apply_result(f.view, std::move(late)));
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::PathEntry);
  EXPECT_FALSE(f.view.aux.theme_import_preview);
}

TEST_F(ImportPanel, ARefusedSourceKeepsTheTextWithItsSentence) {
  const auto folder = t::tree() / "many";
  for (int i = 0; i < 33; ++i) t::write_file(folder / ("t" + std::to_string(i) + ".toml"), "dim = \"grey\"\n");
  type(folder.string() + "\r");
  EXPECT_TRUE(theme_import_ui::apply_result(f.view, report()));
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::PathEntry);
  EXPECT_EQ(field(), folder.string());
  EXPECT_NE(f.notice(), "");
  // Text that is no source at all is refused at once, with no task.
  f.view.clear_notice();
  type(std::string(field().size(), '\x7f') + "https://example.com/x.toml\r");
  EXPECT_NE(f.notice(), "");
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::PathEntry);
  EXPECT_FALSE(f.aio.import_queue->try_pop());
}

TEST_F(ImportPanel, AnEmptySubmitWithoutAPickerSaysSo) {
  t::EnvScope path("PATH", (t::tree() / "empty-bin").string());
  type("\r");
  EXPECT_EQ(f.notice(), "no file picker on this system");
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::PathEntry);
}

}  // namespace
}  // namespace jiv::client
