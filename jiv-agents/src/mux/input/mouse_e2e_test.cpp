// The real jiv in a terminal against the scripted mux server, two panes side by
// side: pane 1 at column 0, 45 wide, and pane 2 at column 46, 46 wide, right of
// a 28-column sideline. What the mouse reports typed into the terminal become
// on the wire, and where the mouse trace goes.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/input/testing/mouse_fixture.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::mouse_e2e {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;


// Workspace 1 "w": tab 10 with panes 1 and 2 shown, and tab 11.
proto::SquadMeta squad() {
  proto::SquadMeta squad;
  squad.id = 1;
  squad.name = "w";
  squad.canonical_cwd = "/work/proj";
  proto::TabMeta a, b;
  a.id = 10;
  b.id = 11;
  a.panes = {proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt},
             proto::PaneMeta{2, "sh", std::nullopt, std::nullopt, std::nullopt}};
  squad.tabs = {a, b};
  return squad;
}
constexpr proto::Rect kLeft{0, 0, 38, 45}, kRight{46, 0, 38, 46};

std::string two_pane_layout() { return client::testing::layout_message(squad(), {{1, kLeft}, {2, kRight}}, 38, 92); }

// jiv attached in a 40×120 terminal; the first key dismisses the reattach digest.
struct Attached : client::testing::AttachedJiv {
  explicit Attached(const TermHarness::Env& extra = {})
      : AttachedJiv(two_pane_layout(), "w ",
                    {.extra = client::testing::env_then({{"JIV_MUX_MOUSE_TRACE", std::nullopt}}, extra)}) {}

  // The reports typed, then "z": what arrived up to the Input of the "z", in order.
  std::vector<std::string> sent_for(const std::string& reports) {
    const size_t base = count();
    h->keys(reports);
    h->keys("z");
    const std::string z = "{\"Input\":[122]}";
    std::vector<std::string> out;
    const bool done = t::eventually(
        [&] {
          const auto all = server->received();
          for (size_t i = base; i < all.size(); ++i)
            if (all[i].body == z) {
              out.clear();
              for (size_t k = base; k < i; ++k) out.push_back(all[k].body);
              return true;
            }
          return false;
        },
        20s);
    EXPECT_TRUE(done) << h->screen();
    return out;
  }
};

const std::string kFocus1 = client::testing::focus_text(1);
constexpr auto mouse = client::testing::mouse_text;

TEST(MouseEndToEnd, PaneReportsBecomeFocusAndForwardedEvents) {
  Attached s;
  struct Case {
    std::string reports;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\x1b[<0;31;3M", {kFocus1, mouse(1, 0, 1, "{\"Press\":\"Left\"}")}},
      {"\x1b[<0;31;3m", {mouse(1, 0, 1, "{\"Release\":\"Left\"}")}},
      {"\x1b[<35;31;3M", {}},
      {"\x1b[<4;31;3M", {}},
      {"\x1b[<64;31;3M", {mouse(1, 0, 1, "\"WheelUp\"")}},
      {"\x1b[<0;31;2M", {kFocus1}},
      {"\x1b[<2;80;3M", {mouse(2, 0, 4, "{\"Press\":\"Right\"}")}},
      // The sideline, row 0 left of the panes, and the seam column forward nothing.
      {"\x1b[<0;10;5M\x1b[<0;10;5m", {}},
      {"\x1b[<0;74;1M\x1b[<0;74;1m", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(s.sent_for(c.reports), c.want) << c.reports.substr(1);
  s.detach();
}

TEST(MouseEndToEnd, SeamDragSendsOneResizePerNewCell) {
  Attached s;
  constexpr auto seam = client::testing::seam_text;
  EXPECT_EQ(s.sent_for("\x1b[<0;74;6M\x1b[<32;75;6M\x1b[<32;75;6M\x1b[<32;76;6M\x1b[<0;76;6m"),
            (std::vector<std::string>{seam(46), seam(47)}));
  // The same gesture begun over the sideline is no seam drag.
  EXPECT_EQ(s.sent_for("\x1b[<0;20;6M\x1b[<32;21;6M\x1b[<32;22;6M\x1b[<0;22;6m"), std::vector<std::string>{});
  s.detach();
}

TEST(MouseEndToEnd, LoneEscPutsTheSeamBackAndNeverReachesThePane) {
  Attached s;
  constexpr auto seam = client::testing::seam_text;
  const size_t base = s.count();
  s.h->keys("\x1b[<0;74;6M\x1b[<32;75;6M");
  ASSERT_TRUE(s.server->wait_received(base + 1));
  // Its own read: the Esc alone.
  s.h->keys("\x1b");
  ASSERT_TRUE(s.server->wait_received(base + 2));
  // The seam no longer follows: a further drag is pane 2's.
  EXPECT_EQ(s.sent_for("\x1b[<32;77;6M"), std::vector<std::string>{mouse(2, 3, 1, "{\"Drag\":\"Left\"}")});
  const auto all = s.server->received();
  EXPECT_EQ(all[base].body, seam(46));
  EXPECT_EQ(all[base + 1].body, seam(45));
  s.detach();
}

std::string client_logs() { return client::testing::client_log_text(); }

TEST(MouseEndToEnd, TraceGoesToTheClientLogOnly) {
  Attached s(TermHarness::Env{{"JIV_MUX_MOUSE_TRACE", "1"}});
  EXPECT_EQ(s.sent_for("\x1b[<0;31;3M"), (std::vector<std::string>{kFocus1, mouse(1, 0, 1, "{\"Press\":\"Left\"}")}));
  EXPECT_TRUE(t::eventually([] {
    return client_logs().find("mux-mouse kind=Press(Left) row=2 col=30 shift=false") != std::string::npos;
  })) << client_logs();
  // A dropped event is traced too.
  EXPECT_EQ(s.sent_for("\x1b[<4;31;3M"), std::vector<std::string>{});
  EXPECT_NE(client_logs().find("mux-mouse kind=Press(Left) row=2 col=30 shift=true"), std::string::npos);
  EXPECT_EQ(s.h->bytes().find("mux-mouse"), std::string::npos);
  s.detach();
}

std::string sgr(int b, int row, int col, char fin = 'M') {
  return "\x1b[<" + std::to_string(b) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1) + fin;
}

// The column of tab `id` on the bar of the attached screen, found by the bar's
// own hit test over the same layout and terminal.
uint16_t tab_column(uint64_t id) {
  LayoutView l;
  l.workspaces = {squad()};
  l.panes = {PaneRect{1, kLeft}, PaneRect{2, kRight}};
  l.active_workspace = 1;
  l.focused_pane = 1;
  View v(40, 120, "main", l, t::tree() / "probe-view.json");
  for (uint16_t c = v.panel_w(); c < v.cols(); ++c)
    if (tab_cell_at(v, 0, c) == id) return c;
  ADD_FAILURE() << "no tab " << id;
  return 0;
}

TEST(MouseEndToEnd, TabClickSelectsAndAPaneDroppedOnTheBarBreaksOut) {
  Attached s;
  const uint16_t c = tab_column(11);
  EXPECT_EQ(s.sent_for(sgr(0, 0, c) + sgr(0, 0, c, 'm')), std::vector<std::string>{"{\"Command\":{\"SelectTab\":11}}"});
  // Pane 1's grip is the middle of its top border: screen row 1, columns 49 to 51.
  EXPECT_EQ(s.sent_for(sgr(0, 1, 50) + sgr(32, 3, 60) + sgr(32, 0, 60) + sgr(0, 0, 60, 'm')),
            std::vector<std::string>{"{\"Command\":{\"BreakPane\":{\"pane\":1}}}"});
  s.detach();
}

TEST(MouseEndToEnd, CloseChipClosesTheKeysModalAndItsGestureSendsNothing) {
  Attached s;
  s.h->keys("\x02?");
  ASSERT_TRUE(s.h->wait_for_screen("keybindings")) << s.h->screen();
  const auto chip = s.h->find(" esc ");
  ASSERT_TRUE(chip && chip->first == 0) << s.h->row(0);
  EXPECT_EQ(s.sent_for(sgr(0, 0, chip->second + 1) + sgr(32, 5, 40) + sgr(0, 5, 40, 'm')), std::vector<std::string>{});
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("keybindings") == std::string::npos; })) << s.h->screen();
  s.detach();
}

}  // namespace
}  // namespace jiv::client::mouse_e2e
