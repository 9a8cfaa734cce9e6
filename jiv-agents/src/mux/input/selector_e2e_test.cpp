// The sideline selector in the real jiv, in a terminal, against the scripted mux
// server: the frames its keys send, byte for byte, and the panel it paints.

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/pty/testing/term_harness.h"
#include "mux/wire/messages.h"
#include "mux/wire/version_check.h"

namespace jiv::client::selector_e2e_tests {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;
using jiv::mux_pty::testing::TermHarness;
using Strings = std::vector<std::string>;


proto::AgentRow agent(std::string name, std::optional<uint64_t> pane = {}) {
  proto::AgentRow a;
  a.name = name;
  a.squad = 1;
  a.pane_id = pane;
  a.attach_id = "att-" + name.substr(0, 1);
  return a;
}

// Workspace 1 "w" (tab 10 with pane 1), by default agents alpha in pane 1 and beta with no pane.
std::string layout_body(const std::vector<proto::AgentRow>& rows = {agent("alpha", 1), agent("beta")}) {
  return client::testing::one_pane_layout(38, 90, rows);
}

struct Attached : client::testing::AttachedJiv {
  explicit Attached(uint16_t rows = 40, std::optional<std::string> prefs = std::nullopt,
                    std::string layout = layout_body())
      : AttachedJiv(with_prefs(prefs, std::move(layout)), "▾*w", rows) {}  // the active workspace's band

  // Stores `prefs` where the client reads its view preferences, before it starts.
  static std::string with_prefs(const std::optional<std::string>& prefs, std::string layout) {
    if (prefs) {
      fs::create_directories(t::tree() / "a");
      t::write_file(prefs_file(), *prefs);
    }
    return layout;
  }
  static fs::path prefs_file() { return t::tree() / "a" / "mux-view.json"; }
  static std::string stored() {
    std::ifstream in(prefs_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The screen's first row.
  std::string top_row() const {
    const std::string all = h->screen();
    return all.substr(0, all.find('\n'));
  }
  // Opens the selector and waits for its key line.
  void open_selector() {
    h->keys("\x02w");
    ASSERT_TRUE(h->wait_for_screen("selector: arrows/hjkl move")) << h->screen();
  }
};

TEST(SelectorEndToEnd, EnterAttachesTheAgentBelow) {
  Attached s;
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("j");
  s.h->keys("\r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base),
            Strings{R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"});
  // The selector closed with the action: the next key goes to the pane.
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("selector: arrows") == std::string::npos; }))
      << s.h->screen();
  s.h->keys("z");
  ASSERT_TRUE(s.server->wait_received(base + 2, 20s));
  EXPECT_EQ(s.after(base + 1), Strings{R"({"Input":[122]})"});
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

TEST(SelectorEndToEnd, ReapThroughItsPrompt) {
  Attached s;
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("X");
  ASSERT_TRUE(s.h->wait_for_screen("reap")) << s.h->screen();
  s.h->keys("\r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base), Strings{R"({"Command":"ReapAgents"})"});
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

TEST(SelectorEndToEnd, PanelShowsTheRowsAndTheSelection) {
  Attached s;
  EXPECT_TRUE(s.h->wait_for_screen("+ new workspace")) << s.h->screen();
  s.open_selector();
  const size_t base = s.count();
  s.h->keys("x");  // alpha lives in a pane: no removal from here
  EXPECT_TRUE(s.h->wait_for_screen("no action for this row")) << s.h->screen();
  s.h->keys(".");
  EXPECT_TRUE(s.h->wait_for_screen("pinned alpha")) << s.h->screen();
  s.h->keys("q");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("selector: arrows") == std::string::npos; }))
      << s.h->screen();
  EXPECT_EQ(s.count(), base);  // none of these keys sent anything
  s.h->keys("\x02" "d");
  s.h->wait_exit(20s);
}

constexpr const char* kFocusAlpha = R"({"Command":{"FocusPane":1}})";

TEST(SelectorEndToEnd, TopTabsFollowThePaintWidth) {
  struct Case {
    const char* prefs;
    size_t at;
    std::string want;
  };
  for (const Case& c : {Case{R"({"version": 1, "width": 30})", 21, "A   M"},
                        Case{R"({"version": 1, "width": 31})", 10, "Agents   Messages"}}) {
    SCOPED_TRACE(c.prefs);
    Attached s(40, c.prefs);
    EXPECT_TRUE(t::eventually([&] { return s.top_row().substr(c.at, c.want.size()) == c.want; })) << s.h->screen();
    s.detach();
    std::filesystem::remove_all(Attached::mux_dir());
  }
}

TEST(SelectorEndToEnd, NarrowPanelPinsTheNewWorkspaceRowAlone) {
  std::vector<proto::AgentRow> many;
  for (int i = 0; i < 10; ++i) {
    proto::AgentRow a = agent("agent" + std::to_string(i));
    a.badge = proto::AgentBadge::working;
    many.push_back(a);
  }
  // 12 rows with the status row and the org block's four lines: six list rows,
  // five painted and the pinned row on the sixth.
  Attached s(12, R"({"version": 1, "density": "slim", "width": 20})", layout_body(many));
  ASSERT_TRUE(s.h->wait_for_screen("+ new workspace")) << s.h->screen();
  const std::string screen = s.h->screen();
  std::vector<std::string> lines;
  for (size_t at = 0; at <= screen.size();) {
    const size_t nl = std::min(screen.find('\n', at), screen.size());
    lines.push_back(screen.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[6].substr(0, 19), "+ new workspace    ") << screen;
  EXPECT_EQ(lines[6].find("menu"), std::string::npos) << screen;
  EXPECT_NE(lines[5].find("agent3"), std::string::npos) << screen;
  s.detach();
}

TEST(SelectorEndToEnd, RightArrowActsOnTheRowSelectedBeforeJ) {
  Attached s;
  s.open_selector();  // on alpha, the focused pane's row
  const size_t base = s.count();
  s.h->keys("j\x1b[Ck");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base), Strings{kFocusAlpha});
  s.detach();
}

TEST(SelectorEndToEnd, SelectionStaysOnAlphaWhenRowsAppearAboveIt) {
  Attached s;
  s.open_selector();
  s.server->broadcast(layout_body({agent("new1"), agent("new2"), agent("alpha", 1), agent("beta")}));
  ASSERT_TRUE(s.h->wait_for_screen("new2")) << s.h->screen();
  const size_t base = s.count();
  s.h->keys("\r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base), Strings{kFocusAlpha});
  s.detach();
}

TEST(SelectorEndToEnd, PinAndDensityAreStored) {
  Attached s;
  s.open_selector();
  s.h->keys(".");
  ASSERT_TRUE(s.h->wait_for_screen("pinned alpha")) << s.h->screen();
  EXPECT_NE(Attached::stored().find("\"pinned\": [\n    \"alpha\"\n  ]"), std::string::npos) << Attached::stored();
  s.h->keys(".");
  ASSERT_TRUE(s.h->wait_for_screen("unpinned alpha")) << s.h->screen();
  EXPECT_NE(Attached::stored().find("\"pinned\": []"), std::string::npos) << Attached::stored();
  s.h->keys("q");
  ASSERT_TRUE(t::eventually([&] { return s.h->screen().find("selector: arrows") == std::string::npos; }));
  for (const char* want : {"\"density\": \"extended\"", "\"density\": \"slim\"", "\"density\": \"regular\""}) {
    s.h->keys("\x02" "B");
    EXPECT_TRUE(t::eventually([&] { return Attached::stored().find(want) != std::string::npos; })) << want;
  }
  s.detach();
}

TEST(SelectorEndToEnd, ReapOnASixRowTerminalIsRefused) {
  Attached s(6);
  s.h->keys("\x02w");
  std::this_thread::sleep_for(200ms);  // the chord and the key arrive as reads of their own
  const size_t base = s.count();
  s.h->keys("X");
  EXPECT_TRUE(s.h->wait_for_screen("terminal too short for the confirm prompt")) << s.h->screen();
  EXPECT_EQ(s.count(), base);
  s.h->keys("q");  // the selector takes every read until it closes
  std::this_thread::sleep_for(200ms);
  s.detach();
}

}  // namespace
}  // namespace jiv::client::selector_e2e_tests
