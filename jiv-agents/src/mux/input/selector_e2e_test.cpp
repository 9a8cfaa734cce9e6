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
#include "mux/input/testing/attach_env.h"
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

fs::path mux_dir() { return t::tree() / "m"; }

proto::AgentRow agent(std::string name, std::optional<uint64_t> pane = {}) {
  proto::AgentRow a;
  a.name = name;
  a.squad = 1;
  a.pane_id = pane;
  a.attach_id = "att-" + name.substr(0, 1);
  return a;
}

// Workspace 1 "w" (tab 10 with pane 1), by default agents alpha in pane 1 and beta with no pane.
std::string layout_body(std::vector<proto::AgentRow> rows = {agent("alpha", 1), agent("beta")}) {
  proto::SquadMeta squad;
  squad.id = 1;
  squad.name = "w";
  squad.canonical_cwd = "/work/proj";
  proto::TabMeta tab;
  tab.id = 10;
  tab.panes.push_back(proto::PaneMeta{1, "sh", std::nullopt, std::nullopt, std::nullopt});
  squad.tabs = {tab};
  proto::List panes{{proto::Value(proto::List{{proto::Value(uint64_t{1}), proto::Value(proto::Rect{0, 0, 38, 90})}})}};
  proto::List agents;
  for (auto& a : rows) agents.items.push_back(proto::Value(proto::Record(std::move(a))));
  std::string out;
  EXPECT_TRUE(proto::append_message(
      out, proto::ServerMsg{proto::ServerVariant::Layout,
                            {proto::Value(proto::List{{proto::Value(proto::Record(squad))}}), proto::Value(uint64_t{1}),
                             proto::Value(panes), proto::Value(uint64_t{1}),
                             proto::Value(proto::List{{proto::Value(uint64_t{38}), proto::Value(uint64_t{90})}}),
                             proto::Value(agents), proto::Value(), proto::Value(proto::List{}),
                             proto::Value(proto::List{}), proto::Value(false), proto::Value(uint64_t{0}),
                             proto::Value(uint64_t{proto::WIRE_VERSION})}}));
  return out;
}

struct Attached {
  std::unique_ptr<fakes::MuxServer> server;
  std::unique_ptr<TermHarness> h;

  explicit Attached(uint16_t rows = 40, std::optional<std::string> prefs = std::nullopt,
                    std::string layout = layout_body()) {
    fs::create_directories(mux_dir());
    fs::permissions(mux_dir(), fs::perms::owner_all);
    t::write_file(mux_dir() / "main.ver", "96");
    fakes::MuxStep attach;
    attach.kind = fakes::MuxStep::Kind::reply;
    attach.bodies = {std::move(layout)};
    server = std::make_unique<fakes::MuxServer>(mux_dir() / "main.sock", std::vector<fakes::MuxStep>{attach});
    fs::create_directories(t::tree() / "h");
    fs::create_directories(t::tree() / "work");
    if (prefs) {
      fs::create_directories(t::tree() / "a");
      t::write_file(prefs_file(), *prefs);
    }
    TermHarness::Env env = client::testing::attach_env(mux_dir());
    h = TermHarness::start(rows, 120, {t::bin("jiv").string(), "mux", "attach", "main"}, env, t::tree() / "work");
    EXPECT_TRUE(server->wait_received(1));
    EXPECT_TRUE(h->wait_for_screen("▾*w")) << h->screen();  // the active workspace's band
    // The reattach digest, when shown, takes the first key.
    h->keys(" ");
    server->wait_received(2, 2s);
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
  void detach() {
    h->keys("\x02" "d");
    h->wait_exit(20s);
  }
  size_t count() const { return server->received().size(); }
  Strings after(size_t skip) const {
    Strings out;
    const auto all = server->received();
    for (size_t i = skip; i < all.size(); ++i) out.push_back(all[i].body);
    return out;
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
    std::filesystem::remove_all(mux_dir());
  }
}

TEST(SelectorEndToEnd, NarrowPanelPinsTheNewWorkspaceRowAlone) {
  std::vector<proto::AgentRow> many;
  for (int i = 0; i < 10; ++i) {
    proto::AgentRow a = agent("agent" + std::to_string(i));
    a.badge = proto::AgentBadge::working;
    many.push_back(a);
  }
  // 8 rows with the status row: six list rows, five painted and the pinned row on the sixth.
  Attached s(8, R"({"version": 1, "density": "slim", "width": 20})", layout_body(many));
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
