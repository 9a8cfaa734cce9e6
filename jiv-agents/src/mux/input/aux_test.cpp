// The aux popup's actions: Enter on the open popup, the openers, the setting
// toggles with their stored writes and notices, the theme choice, and the
// actions of the parts not built here, which say so.

#include "mux/input/aux.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/testing/aux_fixture.h"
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
  EXPECT_TRUE(f.sent.empty());
}

TEST(AuxExecute, PartsNotBuiltYetSaySoAndSendNothing) {
  struct Case {
    Kind kind;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {Kind::OpenUpdate, "the update modal is not built yet"},
      {Kind::UpdateAction, "the update modal is not built yet"},
      {Kind::Restart, "the update modal is not built yet"},
      {Kind::Sweep, "the sweep is not built yet"},
      {Kind::OpenConnections, "connections are not built yet"},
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
  // A running sweep only says so, and the menu closes.
  AuxFixture f;
  open_sideline_menu(f.view, popup::PopupAnchor::At{2, 2});
  f.view.aux.sweep_running = true;
  EXPECT_EQ(f.run(Kind::Sweep), DispatchFlow::Continue);
  EXPECT_EQ(f.notice(), "a sweep is already running");
  EXPECT_FALSE(f.view.aux.popup);
}

TEST(AuxExecute, TogglesFlipStoreAndSayHowTheWriteWent) {
  struct Case {
    Kind kind;
    std::function<bool(const View&)> state;
    std::string key, ok_notice, failed_notice;
  };
  const std::vector<Case> cases = {
      {Kind::ToggleHoverFocus, [](const View& v) { return v.hover_focus; }, "mux.hover_focus",
       "focus follows mouse: false", "focus follows mouse applied this session; save failed"},
      {Kind::ToggleStatusRow, [](const View& v) { return v.status_row; }, "mux.status_row", "status row: false",
       "status row applied this session; save failed"},
      {Kind::ToggleResourceMeter, [](const View& v) { return v.resource_meter; }, "resource_meter.enabled",
       "resource meter: true", "resource meter applied this session; save failed"},
      {Kind::ToggleSidelineLayout, [](const View& v) { return v.card_layout; }, "sideline.layout",
       "sideline layout: list", "sideline layout applied this session; save failed"},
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
  EXPECT_EQ(f.notice(), "status row applied this session; save failed");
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
  EXPECT_EQ(f.writes, (std::vector<std::string>{"mux.theme=tokyo-night"}));
  EXPECT_EQ(std::get<popup::Item>(f.view.aux.popup->popup.rows[4]).glyph, "●");
  // A name that is no theme at all fails the action with the theme's own warning.
  auto r = f.run(AuxAction::theme("no-such-theme"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no-such-theme"), std::string::npos);
  EXPECT_EQ(f.view.theme.name, "tokyo-night");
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

}  // namespace
}  // namespace jiv::client
