// The real jiv in a terminal against the scripted mux server: the navigator's
// jumps, the text prompts and the search field, as the server receives them and
// as the screen shows them.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/input/testing/attached.h"
#include "mux/input/testing/layout_body.h"
#include "mux/wire/messages.h"

namespace jiv::client::navigator_e2e {
namespace {

namespace t = jiv::testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using client::testing::server_body;

proto::PaneMeta pane(uint64_t id, std::string label) {
  return proto::PaneMeta{id, std::move(label), std::nullopt, std::nullopt, std::nullopt};
}

// Workspace 1 "w": tabs 10 (pane 1), 11 (viewed) and 12; workspace 2 "ops":
// tab 20 holding pane 77 and no agent; workspaces 3 "x" and 4 "y" without tabs.
// Alpha in pane 1, in portal seat 2; beta paneless (in pane 5 with `beta_paned`).
std::string places_body(bool beta_paned = false, std::string ops_name = "ops") {
  proto::SquadMeta w, ops;
  w.id = 1;
  w.name = "w";
  w.canonical_cwd = "/work/proj";
  proto::TabMeta a, b, c, logs;
  a.id = 10;
  b.id = 11;
  c.id = 12;
  a.panes = {pane(1, "sh")};
  w.tabs = {a, b, c};
  w.active_tab = 1;
  ops.id = 2;
  ops.name = ops_name;
  logs.id = 20;
  logs.panes = {pane(77, "tail")};
  ops.tabs = {logs};
  proto::AgentRow alpha, beta;
  alpha.name = "alpha";
  alpha.squad = 1;
  alpha.pane_id = 1;
  alpha.portal = 2;
  beta.name = "beta";
  beta.squad = 1;
  beta.attach_id = "att-b";
  if (beta_paned) beta.pane_id = 5;
  proto::SquadMeta x, y;
  x.id = 3;
  x.name = "x";
  y.id = 4;
  y.name = "y";
  return client::testing::layout_body({w, ops, x, y}, 1, {{1, proto::Rect{0, 0, 38, 92}}}, 1, 38, 92, {alpha, beta});
}

// The attached jiv with the layout above, and the checks these tests make of what it sends.
struct Session : client::testing::AttachedJiv {
  Session() : AttachedJiv(places_body(), "w ") {}
  ~Session() { detach(); }

  // Types `keys` and waits for `want` to arrive after what had arrived before.
  void expect_sent(const std::string& keys, const Strings& want) const {
    const size_t base = count();
    h->keys(keys);
    ASSERT_TRUE(server->wait_received(base + want.size(), 20s)) << h->screen();
    EXPECT_EQ(after(base), want) << h->screen();
  }
  // Nothing was sent for what was typed: a key typed to the pane is the next message.
  void expect_nothing_then_pane() const {
    const size_t base = count();
    h->keys("z");
    ASSERT_TRUE(server->wait_received(base + 1, 20s)) << h->screen();
    EXPECT_EQ(after(base), Strings{R"({"Input":[122]})"}) << h->screen();
  }
  // Opens the selector, moves to beta below alpha, and opens a picker with `key`.
  void pick_for_beta(const std::string& key, std::string_view shown) const {
    open("w", "selector: arrows/hjkl move");
    h->keys("j");
    h->keys(key);
    ASSERT_TRUE(h->wait_for_screen(shown)) << h->screen();
  }
  // Opens an overlay by its chord and waits until the screen shows `shown`.
  void open(const std::string& chord, std::string_view shown) const {
    h->keys("\x02" + chord);
    ASSERT_TRUE(h->wait_for_screen(shown)) << h->screen();
  }
};

TEST(NavigatorEndToEnd, APaneOfAnotherWorkspaceSwitchesInOrder) {
  Session s;
  s.open("f", "type to filter");
  s.expect_sent("77\r", {R"({"Command":{"SelectSquad":2}})", R"({"Command":{"SelectTab":20}})",
                         R"({"Command":{"FocusPane":77}})"});
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("type to filter") == std::string::npos; }))
      << s.h->screen();
  s.expect_nothing_then_pane();
}

TEST(NavigatorEndToEnd, NoMatchRingsAndKeepsTheFilter) {
  Session s;
  s.open("f", "type to filter");
  s.h->keys("zzz\r");
  EXPECT_TRUE(s.h->wait_for_screen("find › zzz   [all]")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("no matches")) << s.h->screen();
  EXPECT_TRUE(t::eventually([&] { return s.h->saw("\x07"); }));
  // Ctrl-U empties the filter and the portal seat finds alpha.
  s.expect_sent("\x15portal:2\r", {R"({"Command":{"FocusPane":1}})"});
}

TEST(NavigatorEndToEnd, TabCyclesTheKindsAndLeftCloses) {
  Session s;
  s.open("f", "type to filter");
  s.h->keys("\t\t\t\t");
  EXPECT_TRUE(s.h->wait_for_screen("[unmeasured]")) << s.h->screen();
  EXPECT_TRUE(s.h->wait_for_screen("   no matches")) << s.h->screen();
  s.h->keys("\t\t\t");
  EXPECT_TRUE(s.h->wait_for_screen("find ›    [all]")) << s.h->screen();
  s.h->keys("\x1b[D");
  EXPECT_TRUE(t::eventually([&] { return s.h->screen().find("type to filter") == std::string::npos; }))
      << s.h->screen();
  s.expect_nothing_then_pane();
}

TEST(PromptsEndToEnd, RenameTabAndNewWorkspace) {
  Session s;
  s.open(",", "rename tab");
  s.expect_sent("build\r", {R"({"Command":{"RenameTab":{"tab":11,"name":"build"}}})"});
  // The sideline's "+ new workspace" row is always on screen: the prompt is open
  // once its title shows beside it. The opening lets the rest of its read go on to
  // the pane, so what follows is typed only then.
  s.h->keys("\x02N");
  ASSERT_TRUE(t::eventually(
      [&] {
        const std::string screen = s.h->screen();
        const size_t first = screen.find("new workspace");
        return first != std::string::npos && screen.find("new workspace", first + 1) != std::string::npos;
      },
      20s))
      << s.h->screen();
  const size_t base = s.count();
  // Spaces only send nothing and keep the prompt; the trimmed name is the one message.
  s.h->keys("   \r");
  s.h->keys("\x15  api  \r");
  ASSERT_TRUE(s.server->wait_received(base + 1, 20s)) << s.h->screen();
  EXPECT_EQ(s.after(base), Strings{R"({"Command":{"NewSquad":{"name":"api","origin":null}}})"});
  s.expect_nothing_then_pane();
}

TEST(PromptsEndToEnd, AgentRenameTakesLabelCharactersUpTo64) {
  Session s;
  s.open("w", "selector: arrows/hjkl move");
  s.h->keys("r");
  ASSERT_TRUE(s.h->wait_for_screen("rename row")) << s.h->screen();
  s.expect_sent("\x15" "a b\r", {R"({"Command":{"RenameAgent":{"name":"alpha","new_name":"ab"}}})"});
  s.open("w", "selector: arrows/hjkl move");
  s.h->keys("r");
  ASSERT_TRUE(s.h->wait_for_screen("rename row")) << s.h->screen();
  s.expect_sent("\x15" + std::string(65, 'n') + "\r",
                {R"({"Command":{"RenameAgent":{"name":"alpha","new_name":")" + std::string(64, 'n') + "\"}}}"});
}

TEST(PromptsEndToEnd, MoveToPositions) {
  Session s;
  s.open("#", "move tab to position");
  s.h->keys("2\r");
  EXPECT_TRUE(s.h->wait_for_screen("tab already at 2")) << s.h->screen();
  s.open("#", "move tab to position");
  s.h->keys("5\r");
  EXPECT_TRUE(s.h->wait_for_screen("position is 1..=3")) << s.h->screen();
  // The prompt stayed with its text: clear it and go to position 1.
  s.expect_sent("\x7f" "1\r", {R"({"Command":{"ReorderTab":{"squad":1,"tab":11,"delta":-1}}})"});
}

TEST(PromptsEndToEnd, SearchStepsAndClears) {
  Session s;
  s.open("/", " /_");
  s.expect_sent("err\r", {R"({"SearchOpen":{"pane":1,"query":"err"}})"});
  s.server->broadcast(server_body(proto::ServerMsg{proto::ServerVariant::SearchResult,
                                            {proto::Value(uint64_t{1}), proto::Value(uint64_t{4}), proto::Value(uint64_t{1})}}));
  EXPECT_TRUE(s.h->wait_for_screen(" [1/4] /err")) << s.h->screen();
  s.expect_sent("N", {R"({"SearchStep":{"pane":1,"dir":"Next"}})"});
  s.expect_sent("n", {R"({"SearchStep":{"pane":1,"dir":"Prev"}})"});
  s.expect_sent("\x1b", {R"({"SearchClear":{"pane":1}})"});
  s.expect_nothing_then_pane();
}

// The AttachAgent text of beta with these placement fields, the rest at their defaults.
std::string attach_beta(const std::string& target, const std::string& split, const std::string& portal,
                        bool portal_new) {
  return R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":)" + target + R"(,"split":)" + split +
         R"(,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":)" + portal +
         R"(,"portal_new":)" + (portal_new ? "true" : "false") + R"(,"from":null}}}})";
}

TEST(PickersEndToEnd, MovePickerCursorNumbersAndMove) {
  Session s;
  // The selector starts on alpha; the workspace row above it moves its viewed tab.
  s.open("w", "selector: arrows/hjkl move");
  s.h->keys("k");
  s.h->keys("m");
  ASSERT_TRUE(s.h->wait_for_screen("move tab to:")) << s.h->screen();
  s.h->keys("jjj");
  ASSERT_TRUE(s.h->wait_for_screen("› 3 y")) << s.h->screen();
  s.h->keys("j");
  s.h->keys("4");
  EXPECT_TRUE(t::eventually([&] { return s.h->saw("\x07"); }));
  EXPECT_TRUE(s.h->wait_for_screen("› 3 y")) << "still open on the last: " << s.h->screen();
  s.expect_sent("2", {R"({"Command":{"MoveTab":{"tab":11,"squad":3}}})"});
}

TEST(PickersEndToEnd, AttachPickerRefusesAMissingNumber) {
  Session s;
  s.pick_for_beta("p", "attach placement");
  s.h->keys("9\r");
  EXPECT_TRUE(s.h->wait_for_screen("no workspace at that number")) << s.h->screen();
  EXPECT_TRUE(t::eventually([&] { return s.h->saw("\x07"); }));
  s.expect_sent("\r", {attach_beta(R"({"SquadId":1})", "null", "null", false)});
}

TEST(PickersEndToEnd, PortalPickerRowsAndTheNewPortal) {
  Session s;
  s.pick_for_beta("P", "portal placement");
  ASSERT_TRUE(s.h->wait_for_screen("+   new portal")) << s.h->screen();
  s.h->keys("H");
  EXPECT_TRUE(s.h->wait_for_screen("a split or t opens a new portal: move to the + row")) << s.h->screen();
  s.expect_sent("jt", {attach_beta(R"("CurrentRoute")", "null", "null", true)});
}

TEST(PickersEndToEnd, ACommitAfterTheAgentGainedAPane) {
  Session s;
  s.pick_for_beta("p", "attach placement");
  s.server->broadcast(places_body(true, "ops2"));
  ASSERT_TRUE(s.h->wait_for_screen("ops2")) << s.h->screen();
  s.h->keys("\r");
  EXPECT_TRUE(s.h->wait_for_screen("agent is no longer attachable")) << s.h->screen();
  s.expect_nothing_then_pane();
}

}  // namespace
}  // namespace jiv::client::navigator_e2e
