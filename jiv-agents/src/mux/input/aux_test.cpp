// The aux popup's actions: Enter on the open popup, the openers, the setting
// toggles with their stored writes and notices, the theme choice, the update
// modal with its gate and note links, and a missing file picker, which says so.

#include "mux/input/aux.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include <fstream>
#include <iterator>

#include "mux/input/testing/aux_fixture.h"
#include "mux/input/testing/stand_in_calls.h"
#include "mux/settings/sideline_color.h"
#include "mux/settings/theme_import.h"
#include "mux/view/update_modal.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using Kind = AuxAction::Kind;
using testing::AuxFixture;

TEST(AuxExecute, EnterWithoutAnActionRingsTheBell) {
  AuxFixture f;
  EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue);  // nothing open
  EXPECT_EQ(f.bells, 1);
  // A selection past the actions: the bell, and the popup as it was.
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  f.view.aux.popup->actions.resize(2);
  f.view.aux.popup->popup.selection = 4;
  EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue);
  EXPECT_EQ(f.bells, 2);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_TRUE(f.sent.empty());
  // The selected row's own action runs: keybindings closes the menu and opens the keys modal.
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  f.view.aux.popup->popup.select(3);
  EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue);
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_TRUE(f.view.aux.keys_modal);
  EXPECT_EQ(f.bells, 2);
}

TEST(AuxExecute, OpenersAndDetach) {
  AuxFixture f;
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  // Settings replace the menu, with the sub-panels reset and a fresh generation.
  f.view.aux.lanes.axis = "route";
  f.view.aux.theme_import = ThemeImportStage::Preview;
  const uint64_t gen = f.view.aux.theme_import_gen;
  EXPECT_EQ(f.run(Kind::OpenSettings), DispatchFlow::Continue);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_TRUE(f.view.aux.popup->is_settings());
  EXPECT_FALSE(f.view.aux.lanes.any());
  EXPECT_FALSE(f.view.aux.theme_import);
  EXPECT_EQ(f.view.aux.theme_import_gen, gen + 1);
  // Detach closes the popup and ends the attach; it is no restart.
  EXPECT_EQ(f.run(Kind::Detach), DispatchFlow::Detach);
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_FALSE(f.view.aux.restart_requested);
  // The new-agent row opens the composer.
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  EXPECT_EQ(f.run(Kind::NewAgent), DispatchFlow::Continue);
  EXPECT_TRUE(f.view.overlays.launcher_open);
  EXPECT_FALSE(f.view.aux.popup);
  // The backlog board opens with its sideline view stored.
  EXPECT_EQ(f.run(Kind::OpenBacklogBoard), DispatchFlow::Continue);
  EXPECT_EQ(f.view.overlays.open, Overlay::BacklogBoard);
  EXPECT_EQ(f.view.sideline_view, SidelineView::Backlog);
  EXPECT_TRUE(f.view.board);
  EXPECT_TRUE(f.sent.empty());
}

TEST(AuxExecute, KeyActionsOpenTheAuxPopups) {
  AuxFixture f;
  auto go = [&](keys::EventKind k) { return dispatch_event(f.view, f.io, keys::Event::of(k)); };
  EXPECT_EQ(go(keys::EventKind::SidelineMenu), DispatchFlow::Continue);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_TRUE(f.view.aux.popup->is_sideline_menu());
  EXPECT_EQ(f.view.aux.popup->popup.anchor, (popup::PopupAnchor{popup::PopupAnchor::At{1, 1}}));
  EXPECT_EQ(go(keys::EventKind::Settings), DispatchFlow::Continue);
  EXPECT_TRUE(f.view.aux.popup->is_settings());
  EXPECT_EQ(go(keys::EventKind::Connections), DispatchFlow::Continue);
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_TRUE(f.view.overlays.connections_open);  // the client keeping the overlay opens it
  f.view.aux.sweep_running = true;
  EXPECT_EQ(go(keys::EventKind::SweepThreads), DispatchFlow::Continue);
  EXPECT_EQ(f.notice(), "a sweep is already running");
  EXPECT_TRUE(f.sent.empty());
}

// The restart passes the update gate, closes the popup and asks for the detach
// that the attach loop turns into a restart; an upgrade under way refuses it.
TEST(AuxExecute, RestartSetsItsFlagAndDetachesUnlessAnUpdateRuns) {
  AuxFixture f;
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  EXPECT_EQ(f.run(Kind::Restart), DispatchFlow::Detach);
  EXPECT_TRUE(f.view.aux.restart_requested);
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_TRUE(f.sent.empty());

  // An upgrade asked for and one running both hold the gate shut.
  for (const bool running : {false, true}) {
    AuxFixture busy;
    open_sideline_menu(busy.view, popup::PopupAnchor::At{2, 2});
    if (running)
      busy.view.aux.upgrade_running = true;
    else
      busy.view.aux.pending_upgrade = false;
    EXPECT_EQ(busy.run(Kind::Restart), DispatchFlow::Continue) << running;
    EXPECT_FALSE(busy.view.aux.restart_requested);
    EXPECT_FALSE(busy.view.aux.popup);
    EXPECT_EQ(busy.notice(), "an update action is already running");
  }
}

TEST(AuxExecute, AMissingFilePickerSaysSoAndSendsNothing) {
  struct Case {
    Kind kind;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {Kind::ThemeImportPick, "no file picker on this system"},
  };
  for (const auto& c : cases) {
    AuxFixture f;
    open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
    EXPECT_EQ(f.run(c.kind), DispatchFlow::Continue);
    EXPECT_EQ(f.notice(), c.notice) << static_cast<int>(c.kind);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_FALSE(f.view.aux.restart_requested);
  }
}

TEST(AuxExecute, TheSweepAsksForItsDryRunAndAChosenScopeForItsApplyOneAtATime) {
  struct Case {
    AuxAction action;
    bool running;
    AuxState::Sweep sweep;
    uint8_t scope;
    std::string notice;
  };
  AuxAction apply = AuxAction::of(Kind::SweepApply);
  apply.byte = 5;
  const Case cases[] = {
      {AuxAction::of(Kind::Sweep), false, AuxState::Sweep::Choosing, 0, ""},
      {AuxAction::of(Kind::Sweep), true, AuxState::Sweep::Idle, 0, "a sweep is already running"},
      {apply, false, AuxState::Sweep::Chosen, 5, ""},
      // Refused, neither queued nor retried.
      {apply, true, AuxState::Sweep::Idle, 0, "a sweep is already running"},
  };
  for (const Case& c : cases) {
    AuxFixture f;
    open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
    f.view.aux.sweep_running = c.running;
    EXPECT_EQ(f.run(c.action), DispatchFlow::Continue);
    EXPECT_EQ(f.notice(), c.notice);
    EXPECT_EQ(f.view.aux.sweep, c.sweep);
    EXPECT_EQ(f.view.aux.sweep_scope, c.scope);
    EXPECT_FALSE(f.view.aux.popup) << "the menu or modal closes either way";
    EXPECT_TRUE(f.sent.empty());
  }
}

TEST(AuxExecute, TogglesFlipStoreAndSayHowTheWriteWent) {
  struct Case {
    Kind kind;
    std::function<bool(const View&)> state;
    std::string key, ok_notice, failed_notice;
  };
  const std::vector<Case> cases = {
      {Kind::ToggleHoverFocus, [](const View& v) { return v.hover_focus; }, "mux.hover_focus",
       "focus follows mouse: false", "focus follows mouse holds for this session only: settings could not be saved"},
      {Kind::ToggleStatusRow, [](const View& v) { return v.status_row; }, "mux.status_row", "status row: false",
       "status row holds for this session only: settings could not be saved"},
      {Kind::ToggleResourceMeter, [](const View& v) { return v.resource_meter; }, "resource_meter.enabled",
       "resource meter: true", "resource meter holds for this session only: settings could not be saved"},
      {Kind::ToggleSidelineLayout, [](const View& v) { return v.card_layout; }, "sideline.layout",
       "sideline layout: list", "sideline layout holds for this session only: settings could not be saved"},
  };
  for (bool fail : {false, true}) {
    for (const auto& c : cases) {
      AuxFixture f;
      f.view.aux.popup = build_settings_modal(f.view);
      f.view.aux.popup->popup.select(2);
      if (fail) f.config_failures[c.key] = "jiv config set timed out";
      const bool before = c.state(f.view);
      EXPECT_EQ(f.run(c.kind), DispatchFlow::Continue);
      // The flip holds either way; only the notice tells the write's outcome.
      EXPECT_NE(c.state(f.view), before) << c.key;
      EXPECT_EQ(f.notice(), fail ? c.failed_notice : c.ok_notice);
      ASSERT_EQ(f.config_writes.size(), 1u);
      EXPECT_EQ(f.config_writes[0].substr(0, c.key.size() + 1), c.key + "=");
      // The settings are rebuilt on the same row, showing the new state.
      ASSERT_TRUE(f.view.aux.popup);
      EXPECT_EQ(f.view.aux.popup->popup.selection, 2u);
    }
  }
  // The status row changes the pane area: the server hears one resize first.
  AuxFixture f;
  EXPECT_EQ(f.run(Kind::ToggleStatusRow), DispatchFlow::Continue);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].rfind("{\"Resize\":", 0), 0u) << f.sent[0];
  // A failed resize ends the action before any write.
  AuxFixture g;
  g.fail_with = "broken pipe";
  auto r = g.run(Kind::ToggleStatusRow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resize send failed: broken pipe");
  EXPECT_TRUE(g.config_writes.empty());
}

TEST(AuxExecute, StatusRowWithATimingOutConfigVerbStaysFlipped) {
  t::EnvScope pinned("JIV_CONFIG", std::nullopt);
  t::JivStandIn fake(std::map<std::string, std::optional<std::string>>{{"FAKE_SLEEP", "30"}});
  AuxFixture f;
  f.aio.config_set = nullptr;  // the real `jiv config set`, bounded by its limit
  f.view.status_row = true;
  f.view.aux.popup = build_settings_modal(f.view);
  EXPECT_EQ(f.run(Kind::ToggleStatusRow), DispatchFlow::Continue);
  EXPECT_FALSE(f.view.status_row);
  EXPECT_EQ(f.notice(), "status row holds for this session only: settings could not be saved");
  EXPECT_EQ(std::get<popup::Item>(f.view.aux.popup->popup.rows[1]).glyph, "☐");
}

TEST(AuxExecute, ConfirmToggleIsAViewPreference) {
  AuxFixture f;
  EXPECT_EQ(f.run(Kind::ToggleConfirmLifecycle), DispatchFlow::Continue);
  EXPECT_TRUE(f.view.confirm_lifecycle);
  EXPECT_EQ(f.notice(), "confirm before stop/remove: true");
  EXPECT_TRUE(f.config_writes.empty());
  EXPECT_TRUE(view_store::confirm_lifecycle(view_store::read_raw(t::tree() / "view" / "mux-view.json")));
}

TEST(AuxExecute, ApplyThemeChoosesAndStoresIt) {
  AuxFixture f;
  f.view.aux.tab = SettingsTab::Theme;
  f.view.aux.popup = build_settings_modal(f.view);
  EXPECT_EQ(f.run(AuxAction::theme("tokyo-night")), DispatchFlow::Continue);
  EXPECT_EQ(f.view.theme.name, "tokyo-night");
  EXPECT_EQ(f.config_writes, (std::vector<std::string>{"mux.theme=tokyo-night"}));
  EXPECT_EQ(f.notice(), "theme: tokyo-night");
  EXPECT_EQ(std::get<popup::Item>(f.view.aux.popup->popup.rows[4]).glyph, "●");
  // A name that is no theme at all is the default theme, with the theme's own warning.
  EXPECT_EQ(f.run(AuxAction::theme("no-such-theme")), DispatchFlow::Continue);
  EXPECT_EQ(f.view.theme.name, "jivane-superscript");
  EXPECT_EQ(f.notice(), "unknown mux theme \"no-such-theme\", using jivane-superscript");
  // A failed save keeps the theme for this client and says so.
  f.config_failures["mux.theme"] = "config set exited 1";
  EXPECT_EQ(f.run(AuxAction::theme("gruvbox")), DispatchFlow::Continue);
  EXPECT_EQ(f.view.theme.name, "gruvbox");
  EXPECT_EQ(f.notice(), "theme gruvbox holds for this session only: settings could not be saved");
}

TEST(AuxExecute, ThemeImportOpensAndCancelsWithANewGeneration) {
  AuxFixture f;
  f.view.aux.tab = SettingsTab::Theme;
  f.view.aux.popup = build_settings_modal(f.view);
  const uint64_t gen = f.view.aux.theme_import_gen;
  EXPECT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  EXPECT_TRUE(f.view.aux.theme_import);
  EXPECT_EQ(f.view.aux.popup->popup.chrome.footer, std::string("esc back"));
  EXPECT_EQ(f.run(Kind::ThemeImportCancel), DispatchFlow::Continue);
  EXPECT_FALSE(f.view.aux.theme_import);
  EXPECT_EQ(f.view.aux.theme_import_gen, gen + 2);
}

// The theme tab holding the preview of these themes ((name, dim colour) each).
void preview(AuxFixture& f, const std::vector<std::pair<std::string, std::string>>& themes) {
  // The theme folder is the state root's, shared by the tests of this process: each starts without it.
  std::filesystem::remove_all(theme::themes_dir());
  auto p = std::make_shared<theme_import::Preview>();
  theme_import::TakenNames taken;
  for (const auto& [name, dim] : themes) {
    auto c = theme_import::candidate(name, {{"dim", dim}}, taken);
    ASSERT_TRUE(c) << c.error();
    taken.add(c->name);
    p->candidates.push_back(std::move(*c));
  }
  f.view.aux.tab = SettingsTab::Theme;
  open_settings(f.view);
  ASSERT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  f.view.aux.theme_import = ThemeImportStage::Preview;
  f.view.aux.theme_import_preview = std::move(p);
  f.view.aux.theme_import_label = "/src/themes";
  reopen_settings_keeping_sel(f.view);
}

TEST(ThemeImportSave, OneSavedThemeIsApplied) {
  AuxFixture f;
  preview(f, {{"Dusk", "grey"}});
  const auto& acts = f.view.aux.popup->actions;
  ASSERT_NE(std::find(acts.begin(), acts.end(), AuxAction::of(Kind::ThemeImportSave)), acts.end());
  ASSERT_EQ(f.run(Kind::ThemeImportSave), DispatchFlow::Continue);
  EXPECT_EQ(f.view.theme.name, "dusk");
  EXPECT_EQ(f.config_writes, (std::vector<std::string>{"mux.theme=dusk"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(theme::themes_dir() / "dusk.toml"));
  EXPECT_FALSE(f.view.aux.theme_import);
  EXPECT_EQ(f.view.aux.user_theme_names, (std::vector<std::string>{"dusk"}));
  // The theme list shows it, active.
  const auto& rows = f.view.aux.popup->popup.rows;
  EXPECT_EQ(std::get<popup::Item>(rows[6]).label, "dusk");
  EXPECT_EQ(std::get<popup::Item>(rows[6]).glyph, "●");
}

TEST(ThemeImportSave, SeveralSavedThemesAreNamed) {
  AuxFixture f;
  const std::string before = f.view.theme.name;
  preview(f, {{"dawn", "grey"}, {"noon", "red"}, {"dusk", "blue"}});
  ASSERT_EQ(f.run(Kind::ThemeImportSave), DispatchFlow::Continue);
  EXPECT_EQ(f.notice(), "saved themes: dawn, noon, dusk");
  EXPECT_EQ(f.view.theme.name, before);
  EXPECT_TRUE(f.config_writes.empty());
  EXPECT_EQ(f.view.aux.user_theme_names, (std::vector<std::string>{"dawn", "dusk", "noon"}));
  EXPECT_FALSE(f.view.aux.theme_import);
}

TEST(ThemeImportSave, WarningsOrNoPreviewDoNothing) {
  AuxFixture f;
  preview(f, {{"good", "grey"}, {"bad", "no-such-colour"}});
  ASSERT_FALSE(f.view.aux.theme_import_preview->candidates[1].warnings.empty());
  ASSERT_EQ(f.run(Kind::ThemeImportSave), DispatchFlow::Continue);
  EXPECT_EQ(f.notice(), "");
  EXPECT_FALSE(std::filesystem::exists(theme::themes_dir() / "good.toml"));
  EXPECT_TRUE(f.view.aux.theme_import);
  // Outside the preview stage the action has nothing to save.
  AuxFixture g;
  ASSERT_EQ(g.run(Kind::ThemeImportSave), DispatchFlow::Continue);
  EXPECT_EQ(g.notice(), "");
}

TEST(ThemeImportSave, ARefusedSaveIsTheNoticeAndThePanelStays) {
  AuxFixture f;
  preview(f, {{"dusk", "grey"}});
  // The theme folder cannot be made: a file holds its place.
  std::filesystem::create_directories(theme::themes_dir().parent_path());
  t::write_file(theme::themes_dir(), "not a folder");
  ASSERT_EQ(f.run(Kind::ThemeImportSave), DispatchFlow::Continue);
  EXPECT_NE(f.notice(), "");
  EXPECT_EQ(f.view.aux.theme_import, ThemeImportStage::Preview);
  EXPECT_TRUE(f.view.aux.theme_import_preview);
  EXPECT_NE(f.view.theme.name, "dusk");
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using Kind = AuxAction::Kind;
using testing::AuxFixture;

// A global config the stand-in `jiv config set` writes to, and a project file
// the sideline reads after it.
struct LaneFiles {
  fs::path global = t::tree() / "global" / "config.toml";
  fs::path project = t::tree() / "proj";
  t::EnvScope env{{{"JIV_GLOBAL_SETTINGS_PATH", global.string()},
                   {"JIV_CONFIG", global.string()},
                   {"PWD", project.string()}}};
};

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LaneColorSave, RewritesTheAxisAndReportsWhatTheSidelineReads) {
  struct Case {
    const char* name;
    const char* project;  // the project file's text, empty for none
    const char* exit_code;
    const char* key;
    const char* colour;
    const char* notice;
    const char* written;  // the value handed to config set
  };
  const Case cases[] = {
      {"a built-in lane gets its first colour", "", nullptr, "codex", "red", "harness.codex: red",
       R"({"pi":"blue","zz":"cyan","codex":"red"})"},
      {"a recoloured key moves to the end", "", nullptr, "pi", "#FF8800", "harness.pi: #FF8800",
       R"({"zz":"cyan","pi":"#FF8800"})"},
      {"the verb fails", "", "1", "codex", "red", "harness.codex holds for this session only: settings could not be saved",
       R"({"pi":"blue","zz":"cyan","codex":"red"})"},
      {"a project table hides the write", "[sideline.colors.harness]\ncodex = \"green\"\n", nullptr, "codex", "red",
       "harness.codex: save did not stick in the config the sideline reads; check config layering",
       R"({"pi":"blue","zz":"cyan","codex":"red"})"},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    LaneFiles files;
    t::write_file(files.global, "[sideline.colors.harness]\npi = \"blue\"\nzz = \"cyan\"\n");
    if (*c.project) t::write_file(files.project / ".jiv" / "config.toml", c.project);
    std::map<std::string, std::optional<std::string>> knobs;
    if (c.exit_code) knobs["FAKE_EXIT"] = c.exit_code;
    t::JivStandIn fake(knobs);
    AuxFixture f;
    f.aio.config_set = nullptr;  // the real road: `jiv config set`, here the stand-in
    f.view.aux.tab = SettingsTab::Colors;
    open_settings(f.view);
    EXPECT_EQ(f.run(AuxAction::lane(Kind::LaneColorSave, "harness", c.key, c.colour)), DispatchFlow::Continue);
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    EXPECT_FALSE(f.view.aux.lanes.editing) << c.name;
    const auto logged = testing::stand_in_calls("\"config\"");
    ASSERT_EQ(logged.size(), ++calls) << c.name;
    // The argv is logged as JSON: the value's quotes are escaped there.
    std::string value;
    for (char ch : std::string(c.written)) value += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_NE(logged.back().find("\"sideline.colors.harness\",\"" + value + "\""), std::string::npos)
        << c.name << ": " << logged.back();
    sideline_color::reload_palette();
  }
}

// The panel shows the tables as the save left them: the recoloured built-in
// lane is configured, no longer "(default)".
TEST(LaneColorSave, TheModalIsRebuiltFromTheFreshPalette) {
  LaneFiles files;
  t::JivStandIn fake;
  AuxFixture f;
  f.aio.config_set = nullptr;
  f.view.aux.tab = SettingsTab::Colors;
  open_settings(f.view);
  EXPECT_EQ(f.run(AuxAction::lane(Kind::LaneColorSave, "harness", "codex", "red")), DispatchFlow::Continue);
  EXPECT_EQ(f.notice(), "harness.codex: red");
  EXPECT_NE(file_text(files.global).find("[sideline.colors.harness]\ncodex = \"red\"\n"), std::string::npos)
      << file_text(files.global);
  std::vector<std::string> labels;
  for (const auto& row : f.view.aux.popup->popup.rows)
    if (const auto* s = std::get_if<popup::Swatch>(&row)) labels.push_back(s->label);
  auto listed = [&](std::string_view prefix) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(listed("codex = red"));
  EXPECT_FALSE(listed("codex = blue (default)"));
  EXPECT_TRUE(listed("pi = light_yellow (default)"));
  sideline_color::reload_palette();
}

update_menu::UpdateProbe aux_available_probe(bool via_brew) {
  update_menu::UpdateReadiness rep;
  rep.guidance = "upgrade";
  rep.running = {{"daemon", "d", "stale", "restarts", "registry"}};
  return {rep, release_check::Available{"1.0", "1.1", via_brew, {}}};
}

// The update item opens the modal of the latest probe; its upgrade row passes
// the gate once, and every upgrade or restart after it is refused until the
// running one is done.
TEST(AuxExecute, TheUpdateModalOpensOnTheLatestProbeAndItsUpgradeWaitsForTheLoop) {
  AuxFixture f;
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  f.view.aux.typed = "x";
  EXPECT_EQ(f.run(Kind::OpenUpdate), DispatchFlow::Continue);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_EQ(f.view.aux.popup->popup.chrome.title, "update");
  EXPECT_TRUE(f.view.aux.popup->actions.empty());  // no probe yet
  EXPECT_EQ(f.view.aux.typed, "");

  f.view.aux.last_update_probe = aux_available_probe(true);
  EXPECT_EQ(f.run(Kind::OpenUpdate), DispatchFlow::Continue);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_EQ(f.view.aux.popup->popup.scroll, 0u);
  ASSERT_EQ(f.view.aux.popup->actions.size(), 2u);
  EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue);  // the upgrade is the first item
  EXPECT_EQ(f.view.aux.pending_upgrade, std::optional<bool>(true));
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_FALSE(f.view.aux.restart_requested);

  // Pending, then running: the upgrade and the restart of a reopened modal are both refused.
  for (const bool running : {false, true}) {
    if (running) {
      f.view.aux.pending_upgrade.reset();
      f.view.aux.upgrade_running = true;
    }
    for (const size_t row : {size_t{0}, size_t{1}}) {
      ASSERT_EQ(f.run(Kind::OpenUpdate), DispatchFlow::Continue);
      f.view.aux.popup->popup.select(row);
      f.view.clear_notice();
      EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue) << running << row;
      EXPECT_FALSE(f.view.aux.popup);
      EXPECT_EQ(f.notice(), "an update action is already running");
      EXPECT_FALSE(f.view.aux.restart_requested);
      EXPECT_EQ(f.view.aux.pending_upgrade, running ? std::nullopt : std::optional<bool>(true));
    }
  }
  // Through uv the value stored says so.
  AuxFixture uv;
  uv.view.aux.last_update_probe = aux_available_probe(false);
  ASSERT_EQ(uv.run(Kind::OpenUpdate), DispatchFlow::Continue);
  EXPECT_EQ(aux_execute_selected(uv.view, uv.aio), DispatchFlow::Continue);
  EXPECT_EQ(uv.view.aux.pending_upgrade, std::optional<bool>(false));
  EXPECT_TRUE(f.sent.empty());
}

TEST(AuxExecute, ANoteLinkGoesToTheOpenerAndItsOutcomeIsTheNotice) {
  const std::string long_url = "https://example.com/" + std::string(60, 'p');
  struct Case {
    const char* name;
    std::string url;
    std::function<std::optional<std::string>(const std::string&)> opener;
    bool reaches_opener;
    std::string notice;
  };
  auto ok = [](const std::string&) { return std::optional<std::string>(); };
  const std::vector<Case> cases = {
      {"short", "https://example.com/pull/4", ok, true, "opened https://example.com/pull/4"},
      {"long", long_url, ok, true, "opened " + long_url.substr(0, 59) + "…"},
      {"error", "https://example.com/a", [](const std::string&) { return std::optional<std::string>("open exited 3"); },
       true, "open failed: open exited 3"},
      {"task broke", "https://example.com/b",
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("boom"); }, true,
       "open failed: opener task failed"},
      {"not web", "file:///etc/passwd", ok, false, "open failed: refused to open file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    AuxFixture f;
    std::vector<std::string> opened;
    f.aio.opener = [&](const std::string& target) {
      opened.push_back(target);
      return c.opener(target);
    };
    AuxAction a = AuxAction::of(Kind::OpenPr);
    a.text = c.url;
    EXPECT_EQ(f.run(a), DispatchFlow::Continue) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    EXPECT_EQ(opened, c.reaches_opener ? std::vector<std::string>{c.url} : std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(f.sent.empty());
  }
}

// The menu's status item is its first item; choosing it opens the modal of the
// very probe the item was built from.
TEST(AuxExecute, TheMenuStatusItemOpensTheModalOfItsProbe) {
  AuxFixture f;
  f.view.aux.last_update_probe = aux_available_probe(false);
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  ASSERT_TRUE(f.view.aux.popup);
  const auto& first = std::get<popup::Item>(f.view.aux.popup->popup.rows[2]);
  EXPECT_EQ(first.glyph + " " + first.label, "⬆ release 1.1 available");
  ASSERT_EQ(f.view.aux.popup->selected_action()->kind, Kind::OpenUpdate);
  EXPECT_EQ(aux_execute_selected(f.view, f.aio), DispatchFlow::Continue);
  ASSERT_TRUE(f.view.aux.popup);
  const AuxPopup want = update_menu::build_update_modal(f.view.aux.last_update_probe);
  EXPECT_EQ(f.view.aux.popup->popup.rows, want.popup.rows);
  EXPECT_EQ(f.view.aux.popup->actions, want.actions);
  EXPECT_FALSE(f.view.aux.popup->is_sideline_menu());
}

}  // namespace
}  // namespace jiv::client
