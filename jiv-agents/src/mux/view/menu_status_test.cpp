// The sideline menu's update status item: which finding of the probe its label
// names, where it sits, and its arrival in an open menu when a probe lands.

#include "mux/view/menu_status.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/view/settings_modal.h"
#include "mux/view/view.h"

namespace jiv::client::update_menu {
namespace {

using Kind = AuxAction::Kind;

enum class Release { Unknown, Current, Available, Failed };

// A probe described by its findings; every finding is off until set.
struct ProbeShape {
  bool failed = false;
  bool update_ready = false;
  std::optional<std::optional<uint64_t>> behind;  ///< outer: a source pin at all
  uint64_t stale = 0;
  bool degraded = false;
  Release release = Release::Unknown;

  ProbeShape& fail() { return failed = true, *this; }
  ProbeShape& ready() { return update_ready = true, *this; }
  ProbeShape& pin(std::optional<uint64_t> b) { return behind = b, *this; }
  ProbeShape& stale_by(uint64_t n) { return stale = n, *this; }
  ProbeShape& degrade() { return degraded = true, *this; }
  ProbeShape& with(Release r) { return release = r, *this; }
};

UpdateProbe probe_of(const ProbeShape& s) {
  UpdateProbe p{UpdateFailed{"exit 3"}, release_check::Unknown{}};
  if (!s.failed) {
    UpdateReadiness r;
    r.guidance = "nothing to do";
    r.update_ready = s.update_ready;
    if (s.behind) r.source_pin = SourcePinView{*s.behind};
    r.running_stale = s.stale;
    if (s.degraded) r.degraded = "census unreadable";
    p.update = r;
  }
  switch (s.release) {
    case Release::Unknown: break;
    case Release::Current: p.release = release_check::Current{false}; break;
    case Release::Available: p.release = release_check::Available{"1.2.0", "1.4.0", false, {}}; break;
    case Release::Failed: p.release = release_check::Failed{"uv exited 2"}; break;
  }
  return p;
}

using R = Release;

TEST(MenuStatus, TheFirstFindingThatAppliesNamesTheItem) {
  struct Case {
    ProbeShape probe;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {ProbeShape().fail(), "update check failed"},
      {ProbeShape().fail().with(R::Failed), "update check failed"},
      {ProbeShape().fail().with(R::Available), "release 1.4.0 available"},
      // A staged build is reported before the release it may well be.
      {ProbeShape().ready().stale_by(2).with(R::Available), "update ready"},
      {ProbeShape().pin(3).stale_by(2).with(R::Available), "source 3 behind origin"},
      {ProbeShape().pin(0).stale_by(2).with(R::Current), "restart: 2 stale, panes kept"},
      {ProbeShape().pin(std::nullopt).with(R::Available), "release 1.4.0 available"},
      {ProbeShape().stale_by(2).with(R::Available), "release 1.4.0 available"},
      {ProbeShape().stale_by(1).degrade(), "restart: 1 stale, panes kept"},
      {ProbeShape().degrade().with(R::Failed), "update check degraded"},
      {ProbeShape().pin(0).with(R::Current), std::nullopt},
      {ProbeShape(), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(menu_status_label(probe_of(cases[i].probe)), cases[i].label) << "case " << i;
}

std::vector<std::string> item_texts(const AuxPopup& m) {
  std::vector<std::string> out;
  for (const auto& r : m.popup.rows)
    if (const auto* it = std::get_if<popup::Item>(&r)) out.push_back(it->glyph + " " + it->label + "|" + it->hint);
  return out;
}

TEST(MenuStatus, TheItemLeadsTheMenuAndOpensTheUpdate) {
  const UpdateProbe ready = probe_of(ProbeShape().ready());
  const AuxPopup m = build_sideline_menu({2, 3}, std::nullopt, false, &ready);
  const std::vector<std::string> want = {"⬆ update ready|", "♺ sweep threads|", "＋ new agent|",
                                         "☐ experimental: backlog view|", "⌨ keybindings|", "⚙ settings|",
                                         "⇄ connections|", "⏏ detach|"};
  EXPECT_EQ(item_texts(m), want);
  ASSERT_TRUE(std::holds_alternative<popup::Header>(m.popup.rows[0]));
  ASSERT_TRUE(std::holds_alternative<popup::Separator>(m.popup.rows[1]));
  ASSERT_EQ(m.actions.size(), 8u);
  EXPECT_EQ(m.actions[0].kind, Kind::OpenUpdate);
  EXPECT_EQ(m.actions[1].kind, Kind::Sweep);
  EXPECT_EQ(m.popup.selection, 0u);
  EXPECT_TRUE(m.is_sideline_menu());
  EXPECT_EQ(m.popup.chrome.title, "");
  EXPECT_FALSE(m.popup.chrome.footer);

  // Nothing to report: the menu is as it is without a probe.
  const UpdateProbe quiet = probe_of(ProbeShape());
  const AuxPopup plain = build_sideline_menu({2, 3}, std::nullopt, false, &quiet);
  EXPECT_EQ(item_texts(plain), item_texts(build_sideline_menu({2, 3}, std::nullopt, false)));
  EXPECT_EQ(plain.actions.front().kind, Kind::Sweep);
}

TEST(MenuStatus, AnOpenMenuGainsTheItemWhenAProbeLands) {
  View v(40, 120, "s", LayoutView{}, jiv::testing::tree() / "v" / "mux-view.json");
  open_sideline_menu(v, {1, 1}, std::nullopt);
  ASSERT_EQ(v.aux.popup->actions.size(), 7u);
  v.aux.popup->popup.select(6);  // detach, the last item
  v.aux.last_update_probe = probe_of(ProbeShape().stale_by(2));
  refresh_open_sideline_menu(v, std::nullopt);
  ASSERT_EQ(v.aux.popup->actions.size(), 8u);
  EXPECT_EQ(item_texts(*v.aux.popup).front(), "⬆ restart: 2 stale, panes kept|");
  EXPECT_EQ(v.aux.popup->popup.selection, 6u) << "the rebuild keeps the position";
  // A probe with nothing to say takes the item away; the position is clamped to the new last item.
  v.aux.popup->popup.select(7);
  v.aux.last_update_probe = probe_of(ProbeShape());
  refresh_open_sideline_menu(v, std::nullopt);
  ASSERT_EQ(v.aux.popup->actions.size(), 7u);
  EXPECT_EQ(v.aux.popup->popup.selection, 6u);
  EXPECT_EQ(v.aux.popup->selected_action()->kind, Kind::Detach);
  // Reopening builds from the same probe the view holds.
  v.aux.last_update_probe = probe_of(ProbeShape().fail());
  open_sideline_menu(v, {1, 1}, std::nullopt);
  EXPECT_EQ(item_texts(*v.aux.popup).front(), "⬆ update check failed|");
}

}  // namespace
}  // namespace jiv::client::update_menu
