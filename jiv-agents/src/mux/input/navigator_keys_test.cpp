// The navigator's keys: what going to a row sends and in which order, the
// filters as they are typed and cycled, the cursor keys, and closing.

#include "mux/input/navigator_keys.h"

#include <gtest/gtest.h>

#include "mux/input/dispatch.h"
#include "mux/input/modal_keys.h"
#include "mux/input/testing/place_fixture.h"
#include "mux/view/navigator.h"
#include "mux/view/width.h"

namespace jiv::client::overlay_keys::navigator_key_cases {
namespace {

using client::testing::alpha;
using client::testing::beta;
using client::testing::PlaceFixture;
using client::testing::place_layout;
using Strings = std::vector<std::string>;

const std::string kSelectOps = R"({"Command":{"SelectSquad":2}})";

// Opens the navigator as the find key does and routes `keys` to it.
Routed type(PlaceFixture& f, std::string_view keys, bool open = true) {
  if (open) {
    const auto flow = dispatch_event(f.view, f.io, keys::Event::of(keys::EventKind::Find));
    EXPECT_TRUE(flow && *flow == DispatchFlow::StopBatch);
  }
  return nav_keys(f.view, f.io, keys);
}

TEST(NavigatorKeys, GoToARowSendsItsSwitchesFirst) {
  auto paneless_elsewhere = beta();
  paneless_elsewhere.squad = 2;
  paneless_elsewhere.name = "remote";
  paneless_elsewhere.attach_id = "att-r";
  struct Case {
    std::string keys;
    Strings sent;
  };
  const std::vector<Case> cases = {
      // A pane of another workspace: the workspace, its tab, then the pane.
      {"77\r", {kSelectOps, R"({"Command":{"SelectTab":20}})", R"({"Command":{"FocusPane":77}})"}},
      // A workspace row selects by itself.
      {"ops\r", {kSelectOps}},
      // A pane of the viewed tab: the focus alone; of another tab: the tab, then the focus.
      {"sh 3\r", {R"({"Command":{"FocusPane":3}})"}},
      {"vim\r", {R"({"Command":{"SelectTab":10}})", R"({"Command":{"FocusPane":5}})"}},
      {"notes\r", {R"({"Command":{"SelectTab":12}})"}},
      // An agent elsewhere: the workspace, then its own hit.
      {"remote\r",
       {kSelectOps,
        R"({"Command":{"AttachAgent":{"id":"att-r","placement":{"target":"CurrentRoute","split":null,"here":false,)"
        R"("tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"}},
      // Right goes like Enter.
      {"77\x1b[C", {kSelectOps, R"({"Command":{"SelectTab":20}})", R"({"Command":{"FocusPane":77}})"}},
  };
  for (const auto& c : cases) {
    PlaceFixture f;
    auto l = place_layout({alpha(), beta(), paneless_elsewhere});
    l.workspaces[0].tabs[0].panes.push_back(proto::PaneMeta{5, "vim", std::nullopt, std::nullopt, std::nullopt});
    f.set_layout(std::move(l));
    EXPECT_EQ(type(f, c.keys), Routed::taken()) << c.keys;
    EXPECT_EQ(f.sent, c.sent) << c.keys;
    EXPECT_FALSE(f.view.overlays.nav) << c.keys;
    EXPECT_FALSE(f.view.overlays.open) << c.keys;
    EXPECT_EQ(f.bells, 0) << c.keys;
  }
}

TEST(NavigatorKeys, NoMatchRingsAndKeepsTheFilter) {
  PlaceFixture f;
  EXPECT_EQ(type(f, "zzz"), Routed::taken());
  EXPECT_EQ(f.bells, 3) << "each key that leaves nothing";
  EXPECT_EQ(type(f, "\r", false), Routed::taken());
  EXPECT_EQ(f.bells, 4);
  ASSERT_TRUE(f.view.overlays.nav);
  EXPECT_EQ(f.view.overlays.nav->filter, "zzz");
  EXPECT_TRUE(f.sent.empty());
  // Backspace takes one character back; Ctrl-U the whole filter.
  type(f, "\x7f\x7f", false);
  EXPECT_EQ(f.view.overlays.nav->filter, "z");
  type(f, "\x15", false);
  EXPECT_EQ(f.view.overlays.nav->filter, "");
}

TEST(NavigatorKeys, CaseDoesNotMatter) {
  PlaceFixture f;
  type(f, "OPS");
  const auto upper = nav_filtered(f.view);
  f.view.overlays.nav->filter = "ops";
  EXPECT_EQ(nav_filtered(f.view), upper);
  EXPECT_EQ(upper.size(), 3u);
}

TEST(NavigatorKeys, PortalSeatFindsItsAgent) {
  PlaceFixture f;
  auto seated = alpha();
  seated.portal = 2;
  f.set_agents({seated, beta()});
  type(f, "portal:2\r");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"FocusPane":1}})"});
}

TEST(NavigatorKeys, TabCyclesTheStatusFilter) {
  PlaceFixture f;
  type(f, "");
  const uint8_t forward[] = {0, 1, 2, 3, 4, 5, kNavAll};
  for (uint8_t want : forward) {
    type(f, "\t", false);
    EXPECT_EQ(f.view.overlays.nav->kind, want);
    EXPECT_EQ(f.view.overlays.nav->cursor, 0u);
  }
  const uint8_t back[] = {5, 4, 3, 2, 1, 0, kNavAll};
  for (uint8_t want : back) {
    type(f, "\x1b[Z", false);
    EXPECT_EQ(f.view.overlays.nav->kind, want);
  }
  // On "unmeasured" no row is left: the bell, "no matches", and Enter rings again.
  const int before = f.bells;
  type(f, "\t\t\t\t", false);
  EXPECT_EQ(f.view.overlays.nav->kind, kNavUnmeasured);
  EXPECT_EQ(f.bells, before + 4) << "no row here is blocked, working, done or unmeasured";
  EXPECT_EQ(nav_overlay_lines(nav_filtered(f.view), *f.view.overlays.nav).back(), chrome::pad_to("   no matches", 54));
  type(f, "\r", false);
  EXPECT_EQ(f.bells, before + 5);
  EXPECT_TRUE(f.sent.empty());
}

TEST(NavigatorKeys, CursorKeysStayInTheList) {
  PlaceFixture f;
  type(f, "ops");
  ASSERT_EQ(nav_filtered(f.view).size(), 3u);
  type(f, "\x1b[B", false);
  EXPECT_EQ(f.view.overlays.nav->cursor, 1u);
  type(f, "\x0e\x0e\x0e\x0e", false);
  EXPECT_EQ(f.view.overlays.nav->cursor, 2u);
  type(f, "\x1b[A", false);
  EXPECT_EQ(f.view.overlays.nav->cursor, 1u);
  type(f, "\x10\x10", false);
  EXPECT_EQ(f.view.overlays.nav->cursor, 0u);
  type(f, "\x0e", false);
  // Typing puts the cursor back on the first row.
  type(f, " ", false);
  EXPECT_EQ(f.view.overlays.nav->cursor, 0u);
}

TEST(NavigatorKeys, EscAndLeftCloseAndDropTheRest) {
  for (std::string keys : {"\x1b[Dops\r", "\x1bops\r"}) {
    PlaceFixture f;
    type(f, keys);
    EXPECT_FALSE(f.view.overlays.nav);
    EXPECT_TRUE(f.sent.empty());
  }
  // A lone Esc waits for the flush.
  PlaceFixture f;
  type(f, "\x1b");
  EXPECT_TRUE(f.view.overlays.nav);
  type(f, "", false);
  EXPECT_FALSE(f.view.overlays.nav);
}

TEST(NavigatorKeys, ANoticeRowKeepsTheNavigator) {
  PlaceFixture f;
  auto gone = beta();
  gone.exited = true;
  f.set_agents({alpha(), gone});
  type(f, "beta\r");
  EXPECT_EQ(f.notice(), "agent has no pane here");
  ASSERT_TRUE(f.view.overlays.nav);
  EXPECT_EQ(f.view.overlays.nav->filter, "beta");
  EXPECT_TRUE(f.sent.empty());
}

TEST(NavigatorKeys, AFailedSwitchEndsTheRoutingClosed) {
  PlaceFixture f;
  type(f, "77");
  f.fail_with = "broken pipe";
  EXPECT_EQ(type(f, "\r", false), Routed::failed("nav select-workspace send failed: broken pipe"));
  EXPECT_FALSE(f.view.overlays.nav);
  EXPECT_TRUE(f.sent.empty());
}

TEST(NavigatorKeys, FilterStopsAt256Bytes) {
  PlaceFixture f;
  type(f, std::string(300, 'x'));
  EXPECT_EQ(f.view.overlays.nav->filter, std::string(256, 'x'));
}

}  // namespace
}  // namespace jiv::client::overlay_keys::navigator_key_cases
