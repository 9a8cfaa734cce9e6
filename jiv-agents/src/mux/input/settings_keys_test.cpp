// Moving around the settings modal: tabs by key and by click, Esc stepping out
// of the sub-panels, the keys modal and back, clicks while a text is typed, and
// the keys the open aux popup takes.

#include "mux/input/settings_keys.h"

#include <gtest/gtest.h>

#include "mux/input/aux.h"
#include "mux/input/keys_modal_keys.h"
#include "base/testkit/test_env.h"
#include "mux/input/testing/aux_fixture.h"
#include "mux/input/testing/stand_in_calls.h"
#include "mux/settings/sideline_color.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

using Kind = AuxAction::Kind;
using testing::AuxFixture;

void open_on(AuxFixture& f, SettingsTab tab) {
  f.view.aux.tab = tab;
  open_settings(f.view);
}

// Where the chip of tab `i` is drawn on the screen.
std::optional<std::pair<uint16_t, uint16_t>> chip_cell(const View& v, size_t i) {
  const auto r = v.aux.popup->popup.render(v.rows(), v.cols());
  for (size_t line = 0; line < r.lines.size(); ++line)
    for (const auto& h : r.lines[line].hits)
      if (h.id == chrome::chip_id(i))
        return std::make_pair(static_cast<uint16_t>(r.top + line), static_cast<uint16_t>(r.left + h.col));
  return std::nullopt;
}

TEST(SettingsNavigation, TabFromThemeOpensKeysAndEscReturnsToTheme) {
  AuxFixture f;
  open_on(f, SettingsTab::Theme);
  auto r = settings_modal::aux_key(f.view, f.aio, "\t");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DispatchFlow::Continue);
  EXPECT_FALSE(f.view.aux.popup);
  ASSERT_TRUE(f.view.aux.keys_modal);
  EXPECT_TRUE(f.view.aux.keys_from_settings);
  settings_modal::dismiss_keys_modal(f.view);
  EXPECT_FALSE(f.view.aux.keys_modal);
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_EQ(f.view.aux.tab, SettingsTab::Theme);
  EXPECT_TRUE(f.view.aux.popup->popup.chrome.chips[1].second);
  EXPECT_FALSE(f.view.aux.keys_from_settings);
  // A keys modal not opened from the settings leaves them closed.
  f.view.aux.popup.reset();
  open_keys_modal(f.view);
  settings_modal::dismiss_keys_modal(f.view);
  EXPECT_FALSE(f.view.aux.popup);
}

TEST(SettingsNavigation, TabCyclesThroughEveryTab) {
  AuxFixture f;
  open_on(f, SettingsTab::Colors);
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\t"));
  EXPECT_EQ(f.view.aux.tab, SettingsTab::General);
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\t"));
  EXPECT_EQ(f.view.aux.tab, SettingsTab::Theme);
  ASSERT_TRUE(f.view.aux.popup);
}

TEST(SettingsNavigation, SwitchingToColorsDropsTheEntryAndAxis) {
  AuxFixture f;
  open_on(f, SettingsTab::Colors);
  f.view.aux.lanes.axis = "route";
  f.view.aux.lanes.editing = std::make_pair("route", "zai");
  f.view.aux.lanes.colour_entry = EntryText{"#12", "", 3};
  f.view.aux.theme_import = ThemeImportStage::Loading;
  const uint64_t gen = f.view.aux.theme_import_gen;
  settings_modal::switch_tab(f.view, SettingsTab::Colors);
  EXPECT_FALSE(f.view.aux.lanes.any());
  EXPECT_FALSE(f.view.aux.theme_import);
  EXPECT_GT(f.view.aux.theme_import_gen, gen);
  EXPECT_EQ(f.view.aux.popup->popup.chrome.footer, std::string("tab or click a section · esc close"));
}

TEST(SettingsNavigation, EscStepsBackThroughEntryLaneAndAxisThenCloses) {
  AuxFixture f;
  open_on(f, SettingsTab::Colors);
  ASSERT_EQ(f.run(AuxAction::lane(Kind::LaneColorEntry, "route", "zai")), DispatchFlow::Continue);
  f.view.aux.lanes.axis = "route";
  reopen_settings_keeping_sel(f.view);
  std::vector<std::string> seen;
  auto state = [&] {
    const auto& l = f.view.aux.lanes;
    return std::string(l.colour_entry ? "entry " : "") + (l.editing ? "lane " : "") + (l.axis ? "axis" : "");
  };
  seen.push_back(state());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\x1b"));
    seen.push_back(f.view.aux.popup ? state() : "closed");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"entry lane axis", "lane axis", "axis", "", "closed"}));
}

TEST(SettingsNavigation, BackRowAndEscDropTheImportPanelAndItsLateResult) {
  AuxFixture f;
  open_on(f, SettingsTab::Theme);
  ASSERT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  f.view.aux.theme_import = ThemeImportStage::Loading;
  const uint64_t running = f.view.aux.theme_import_gen;
  // The back row is the panel's first row and runs the same step.
  f.view.aux.popup->popup.select(0);
  ASSERT_EQ(f.view.aux.popup->selected_action()->kind, Kind::SettingsBack);
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\r"));
  EXPECT_FALSE(f.view.aux.theme_import);
  EXPECT_NE(f.view.aux.theme_import_gen, running);  // a result of `running` no longer applies
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_FALSE(settings_modal::back(f.view));
  // Back outside the settings modal does nothing.
  open_sideline_menu(f.view, popup::PopupAnchor::At{1, 1});
  EXPECT_FALSE(settings_modal::back(f.view));
}

TEST(SettingsNavigation, RowTapsWhileTyping) {
  AuxFixture f;
  open_on(f, SettingsTab::Colors);
  EXPECT_TRUE(settings_modal::row_tap_allowed(f.view, 5));  // nothing typed: every row
  ASSERT_EQ(f.run(AuxAction::lane(Kind::LaneColorEntry, "route", "zai")), DispatchFlow::Continue);
  EXPECT_TRUE(settings_modal::row_tap_allowed(f.view, 0));  // the back row
  EXPECT_FALSE(settings_modal::row_tap_allowed(f.view, 1));
  EXPECT_FALSE(settings_modal::row_tap_allowed(f.view, 99));
  // Typing an import path: the back row and "choose file…" only.
  f.view.aux.lanes.reset();
  settings_modal::switch_tab(f.view, SettingsTab::Theme);
  ASSERT_EQ(f.run(Kind::ThemeImportOpen), DispatchFlow::Continue);
  f.view.aux.theme_import = ThemeImportStage::PathEntry;
  f.view.aux.theme_import_path = EntryText{"", "path, folder or GitHub file URL", 0};
  reopen_settings_keeping_sel(f.view);
  const auto& acts = f.view.aux.popup->actions;
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_TRUE(settings_modal::row_tap_allowed(f.view, 0));
  EXPECT_EQ(acts[1].kind, Kind::ThemeImportPick);
  EXPECT_TRUE(settings_modal::row_tap_allowed(f.view, 1));
  EXPECT_FALSE(settings_modal::row_tap_allowed(f.view, 2));
}

TEST(SettingsNavigation, TappingTheTabStrip) {
  AuxFixture f;
  EXPECT_FALSE(settings_modal::tap_tab(f.view, 10, 10));  // nothing open
  open_on(f, SettingsTab::General);
  const auto colors = chip_cell(f.view, 3);
  ASSERT_TRUE(colors);
  EXPECT_TRUE(settings_modal::tap_tab(f.view, colors->second, colors->first));
  EXPECT_EQ(f.view.aux.tab, SettingsTab::Colors);
  // Outside every label (the strip's row, far left of the first chip) the click is not used.
  const auto general = chip_cell(f.view, 0);
  ASSERT_TRUE(general);
  EXPECT_FALSE(settings_modal::tap_tab(f.view, static_cast<uint16_t>(general->second - 1), general->first));
  // The keybindings label opens the keys modal; the tab stays.
  const auto keys = chip_cell(f.view, 2);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(settings_modal::tap_tab(f.view, keys->second, keys->first));
  EXPECT_TRUE(f.view.aux.keys_modal);
  EXPECT_EQ(f.view.aux.tab, SettingsTab::Colors);
}

TEST(SettingsNavigation, KeysOfTheOpenPopup) {
  AuxFixture f;
  open_sideline_menu(f.view, popup::PopupAnchor::At{1, 1});
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "j"));
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\x1b[B"));
  EXPECT_EQ(f.view.aux.popup->popup.selection, 2u);
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "k"));
  EXPECT_EQ(f.view.aux.popup->popup.selection, 1u);
  // Tab is the settings' own: the menu leaves it.
  auto r = settings_modal::aux_key(f.view, f.aio, "\t");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Esc closes the menu outright.
  ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "\x1b"));
  EXPECT_FALSE(f.view.aux.popup);
}

TEST(SettingsNavigation, KeyUnitsOfARead) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ab", {"a", "b"}},
      {"\x1b[A\x1b", {"\x1b[A", "\x1b"}},
      {"\x1bOB\t", {"\x1bOB", "\t"}},
      {"é/", {"é", "/"}},
      {"\x1b[1;5C\r", {"\x1b[1;5C", "\r"}},
  };
  for (const auto& [in, want] : cases) {
    std::vector<std::string> got;
    for (auto u : settings_modal::key_units(in)) got.emplace_back(u);
    EXPECT_EQ(got, want) << in;
  }
}

// Typing into the panel's fields: a new key leads to its colour choices; a
// typed colour is checked before anything is written, then saved as typed.
TEST(LaneColorsKeys, AddAKeyThenTypeItsColour) {
  namespace t = jiv::testing;
  const auto global = t::tree() / "global" / "config.toml";
  t::EnvScope env({{"JIV_GLOBAL_SETTINGS_PATH", global.string()},
                   {"JIV_CONFIG", global.string()},
                   {"PWD", (t::tree() / "proj").string()}});
  t::JivStandIn fake;
  sideline_color::reload_palette();
  AuxFixture f;
  f.aio.config_set = nullptr;
  open_on(f, SettingsTab::Colors);
  auto type = [&](std::string_view keys) {
    for (auto unit : settings_modal::key_units(keys)) {
      auto r = settings_modal::aux_key(f.view, f.aio, unit);
      ASSERT_TRUE(r);
      ASSERT_TRUE(*r) << "not taken: " << unit;
    }
  };
  ASSERT_EQ(f.run(AuxAction::lane(Kind::LaneAddKey, "model")), DispatchFlow::Continue);
  // Enter on an empty key does nothing; Backspace takes back one whole character.
  type("\r");
  ASSERT_TRUE(f.view.aux.lanes.adding);
  type("glm-5é\x7f\r");
  EXPECT_FALSE(f.view.aux.lanes.adding);
  EXPECT_EQ(f.view.aux.lanes.editing, std::make_pair(std::string("model"), std::string("glm-5")));

  ASSERT_EQ(f.run(AuxAction::lane(Kind::LaneColorEntry, "model", "glm-5")), DispatchFlow::Continue);
  type("indexed(300)\r");
  EXPECT_EQ(f.notice(), "model.glm-5: invalid color (name, indexed(n), #rrggbb)");
  ASSERT_TRUE(f.view.aux.lanes.colour_entry);
  EXPECT_EQ(f.view.aux.lanes.colour_entry->text, "indexed(300)");
  EXPECT_TRUE(client::testing::stand_in_calls("\"config\"").empty());

  type(std::string(12, '\x7f') + "#FF8800\r");
  EXPECT_EQ(f.notice(), "model.glm-5: #FF8800");
  EXPECT_FALSE(f.view.aux.lanes.any());
  const auto calls = client::testing::stand_in_calls("\"config\"");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find(R"("sideline.colors.model","{\"glm-5\":\"#FF8800\"}")"), std::string::npos) << calls[0];
  EXPECT_EQ(sideline_color::current_lane_color(*sideline_color::palette(), "model", "glm-5"), "#FF8800");
  sideline_color::reload_palette();
}

// A field holds at most 256 characters; keys past that are taken and dropped.
TEST(LaneColorsKeys, TheFieldStopsAtItsLimit) {
  AuxFixture f;
  open_on(f, SettingsTab::Colors);
  ASSERT_EQ(f.run(AuxAction::lane(Kind::LaneColorEntry, "route", "zai")), DispatchFlow::Continue);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(settings_modal::aux_key(f.view, f.aio, "a"));
  EXPECT_EQ(f.view.aux.lanes.colour_entry->text, std::string(256, 'a'));
  EXPECT_EQ(f.view.aux.lanes.colour_entry->cursor, 256u);
}

}  // namespace
}  // namespace jiv::client
