#include "mux/server/board_dispatch.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_view/scope.h"
#include "board/store_client/testing/frame_keeper.h"
#include "mux/server/testing/attached_core.h"

namespace jiv::mux_server {
namespace {

namespace fs = std::filesystem;
using proto::BacklogVerb;
using proto::CommandVariant;
using store_client::testing::FrameKeeper;
using store_client::testing::reply;

// The result is pasted in unquoted and unescaped, so it must itself be JSON text: "{}" gives
// {"id":1,"ok":true,"result":{}}.
std::string keeper_ok(const std::string& result) { return R"({"id":1,"ok":true,"result":)" + result + "}"; }
// The message text comes back word for word as the {why} part of a failed verb's notice.
const std::string kRefused = R"({"ok":false,"error":{"message":"no node resolves to 'n7'"}})";

// Success and refusal are worded differently: "defer: n7" has the colon after the label, "defer
// n7: ..." has it after the node.
TEST(BoardVerbRun, SendsTheVerbToTheStoreAndWordsItsAnswer) {
  const fs::path graph = jiv::testing::tree() / "graph.json";
  struct Case {
    BacklogVerb verb;
    std::string answer;
    // Left empty, the sent frame is not compared; the refused rows do so because the successful
    // row of the same verb already pins it.
    std::string request;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {BacklogVerb::Defer, keeper_ok("{}"),
       R"({"id":1,"method":"op","params":{"name":"defer","params":{"node_id":"n7","reason":"deferred from the mux backlog sideline"}}})",
       "defer: n7"},
      {BacklogVerb::EndMission, keeper_ok("null"),
       R"({"id":1,"method":"op","params":{"name":"end_mission","params":{"node_id":"n7"}}})", "end mission: n7"},
      {BacklogVerb::Defer, kRefused, "", "defer n7: no node resolves to 'n7'"},
      {BacklogVerb::EndMission, kRefused, "", "end mission n7: no node resolves to 'n7'"},
  };
  for (const auto& c : cases) {
    // Built anew for each case and gone at the end of the turn, so the next keeper can take over
    // the same graph path with its own reply.
    FrameKeeper keeper(graph, reply(c.answer));
    EXPECT_EQ(run_backlog_verb(graph, "n7", c.verb), c.notice);
    const std::string& sent = keeper.finish();
    if (!c.request.empty()) {
      // Compared as a whole string, so key order and the fixed defer reason count too.
      EXPECT_EQ(sent, c.request);
    }
  }
}

// Covers the one verb missing from the table above, and leaves the text after the label and node
// open.
TEST(BoardVerbRun, AFloatThatTheStoreRefusesNamesItsLabel) {
  const fs::path graph = jiv::testing::tree() / "graph.json";
  FrameKeeper keeper(graph, reply(kRefused));
  const std::string notice = run_backlog_verb(graph, "n7", BacklogVerb::RankTop);
  (void)keeper.finish();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // notice is printed if it fails.
  EXPECT_EQ(notice.rfind("float to top n7: ", 0), 0u) << notice;
}

// Sets neither the exited flag nor a pane binding, so the row counts as live and without a pane
// unless a test changes it.
mux_agents::RegistryAgent agent_row(std::string name, std::string cwd, std::optional<std::string> attach = {}) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.cwd = std::move(cwd);
  r.attach_id = std::move(attach);
  return r;
}

// Priority is the same for all these cards, so they differ only in id, slug and state.
proto::BacklogCard board_card(std::string id, std::string slug, proto::CardState state) {
  proto::BacklogCard c;
  c.id = std::move(id);
  c.slug = std::move(slug);
  c.priority = "p2";
  c.state = state;
  return c;
}

// A jiv stand-in: `backlog next` finds nothing ready, `backlog get` answers the
// node it is asked for, `agents spawn` prints a receipt; every argv is logged.
struct FakeJiv {
  // Must stay declared before the log path, which is built from it.
  fs::path dir = jiv::testing::tree() / "fake-jiv";
  fs::path log = dir / "argv.log";
  FakeJiv() {
    fs::create_directories(dir);
    const fs::path program = dir / "jiv";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before it is made executable and run. For `backlog get n1` it prints
    // {"id":"n1-id","slug":""}; the added "-id" lets a test tell the looked-up id from the name
    // that was asked for.
    std::ofstream(program) << "#!/bin/sh\n"
                              "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                              "case \"$1 $2\" in\n"
                              "  'backlog next') echo 'nothing ready' >&2; exit 1 ;;\n"
                              "  'backlog get') printf '{\"id\":\"%s-id\",\"slug\":\"\"}\\n' \"$3\" ;;\n"
                              "  'agents spawn') echo '{\"pane_id\":9,\"seed\":\"submitted\"}' ;;\n"
                              "esac\n";
    ::chmod(program.c_str(), 0755);
  }
  // If the program was never run there is no log; the open fails, nothing is copied and the result
  // is empty text.
  std::string argv_log() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path() const { return (dir / "jiv").string(); }
};

// Notices queued while the client attached are thrown away here, so a test starts from an empty
// list.
struct DispatchRig : core_rig::AttachedCore {
  DispatchRig() : AttachedCore(24, 80) { (void)take_notices(); }
  // The first notice the client is sent, waiting for it.
  std::string next_notice() {
    // Taken notices are gone from the client, so they are collected here across polls. Those that
    // arrive together with the first are dropped, and if none comes the result is "", which fails
    // the caller's comparison.
    std::vector<std::string> seen;
    (void)until([&] {
      for (auto& n : take_notices()) seen.push_back(n);
      return !seen.empty();
    });
    return seen.empty() ? "" : seen.front();
  }
};

// Each notice is awaited before the next command goes out, which keeps the order of the logged
// calls fixed.
TEST(BoardDispatch, DispatchesFromTheBoardAndAnswersTheClientThatAsked) {
  FakeJiv jiv;
  jiv::testing::EnvScope bin("JIV_BIN", jiv.path());
  DispatchRig rig;
  // Only n1 is on the board; the plan for n2 further down goes through without a card.
  rig.core.publish_backlog({board_card("n1", "", proto::CardState::Ready)});
  (void)rig.take_notices();

  // The script fails `backlog next` with "nothing ready" on its error output, yet the client reads
  // the Core's own wording.
  rig.core.handle_msg(msg::Forwarded{1, proto::ClientMsg{proto::ClientVariant::DispatchNext, {proto::Value()}}});
  EXPECT_EQ(rig.next_notice(), "no ready work");

  (void)rig.core.command(1, proto::Command{CommandVariant::DispatchNode, {std::string("n1"), std::string("acct")}});
  EXPECT_EQ(rig.next_notice(), "dispatched n1-id");
  (void)rig.core.command(1, proto::Command{CommandVariant::DispatchPlan, {std::string("n2"), proto::Value()}});
  EXPECT_EQ(rig.next_notice(), "dispatched n2-id");

  // The spawn calls carry the looked-up id. The account given for n1 becomes --account, the null
  // given for n2 adds no such option, and a plan adds the architect agent and its prompt.
  EXPECT_EQ(jiv.argv_log(), "backlog next\n"
                            "backlog get n1\n"
                            "agents spawn --node n1-id --no-wait --account acct\n"
                            "backlog get n2\n"
                            "agents spawn --node n2-id --no-wait --agent jiv:architect /jiv:blueprint n2-id\n");
}

TEST(NodeRegistryRow, MatchesTheDirectoryOrAWholeWordOfTheName) {
  using Found = std::optional<std::pair<std::optional<std::string>, std::string>>;
  struct Case {
    const char* name;
    std::vector<mux_agents::RegistryAgent> rows;
    std::string node;
    Found want;
  };
  // The name holds 42 as a whole word and there is an attach id, so the exited flag alone keeps
  // this row from matching.
  auto exited = agent_row("w-42", "/x", "att-x");
  exited.exited = true;
  auto paned = agent_row("w-42", "/x", "att-p");
  // A default-built binding is enough: having one at all rules the row out.
  paned.mux = mux_agents::MuxBinding{};
  // A word ends at anything but a letter or digit: "worker-42-a" holds 42, while "worker-142" and
  // "w42x" do not. In "a142-42" the first occurrence fails after the 1, so the search has to go on
  // to the second.
  const std::vector<Case> cases = {
      {"number between hyphens", {agent_row("worker-42-a", "/w")}, "42", Found{{std::nullopt, "worker-42-a"}}},
      {"number inside digits", {agent_row("worker-142", "/w"), agent_row("w42x", "/w")}, "42", std::nullopt},
      {"a later whole occurrence", {agent_row("a142-42", "/w")}, "42", Found{{std::nullopt, "a142-42"}}},
      {"directory name, trailing slash", {agent_row("any", "/work/n-9/")}, "n-9", Found{{std::nullopt, "any"}}},
      {"dot-dot has no name", {agent_row("any", "/work/..")}, "..", std::nullopt},
      {"attach id wins over an earlier match", {agent_row("n1-a", "/w"), agent_row("n1-b", "/w", "att-b")}, "n1",
       Found{{std::string("att-b"), "n1-b"}}},
      {"exited and paned rows are skipped", {exited, paned}, "42", std::nullopt},
      {"an empty node names no word", {agent_row("w", "/w")}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(node_registry_row(c.rows, c.node), c.want) << c.name;
}

TEST(BoardDispatch, OnlyAReadyCardIsDispatchedAndAnInFlightOneLeadsToItsWorker) {
  FakeJiv jiv;
  jiv::testing::EnvScope bin("JIV_BIN", jiv.path());
  DispatchRig rig;
  const uint64_t pane = rig.squad().tabs.front().focus;
  using S = proto::CardState;
  msg::Backlog board;
  // Two cards share the id n1 and the slug "first", with the in-flight one in front, so a lookup
  // that stopped at the first match would refuse the dispatch.
  board.cards = {board_card("n1", "first", S::InFlight), board_card("n1", "first", S::Ready),
                 board_card("n2", "", S::Blocked),          board_card("n3", "", S::InFlight),
                 board_card("n4", "", S::InFlight),         board_card("n6", "", S::InFlight)};
  // A claim is all that ties n6 to a worker; below, n3 gets a pane and n4 a registry row, so each
  // in-flight card takes another route to its answer.
  board.claims = {{"n6", "worker-6"}};
  rig.core.apply_backlog(board);
  rig.core.panes().at(pane).node = "n3";
  rig.core.set_agent_rows({agent_row("w-n4", "/w")});
  (void)rig.take_notices();
  const auto dispatch = [&](const char* node, bool plan) {
    (void)rig.core.command(1, proto::Command{plan ? CommandVariant::DispatchPlan : CommandVariant::DispatchNode,
                                             {std::string(node), proto::Value()}});
  };

  dispatch("first", false);  // by slug: the ready twin behind the in-flight card
  EXPECT_EQ(rig.next_notice(), "dispatched first-id");
  dispatch("n2", false);
  // Read without waiting: a refusal must already be queued when the command returns.
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{"card not ready to dispatch"});
  // A node missing from the board gets the same answer as a blocked card.
  dispatch("nowhere", false);
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{"card not ready to dispatch"});
  dispatch("n4", false);
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{"in flight - session w-n4"});
  dispatch("n6", false);
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{"in flight - worked by worker-6"});
  // A plan is refused for a card in flight as well, with the plain dispatch's answer placed inside
  // the longer sentence.
  dispatch("n4", true);
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{
                                    "n4 is already being worked (in flight - session w-n4); open its session instead"});
  dispatch("n3", true);
  EXPECT_EQ(rig.take_notices(), std::vector<std::string>{
                                    "n3 is already being worked (card in flight - no session visible here); open its "
                                    "session instead"});
  dispatch("n2", true);  // a plan needs no ready card
  EXPECT_EQ(rig.next_notice(), "dispatched n2-id");
  // The in-flight card with a pane focuses it: no notice, nothing spawned.
  dispatch("n3", false);
  EXPECT_TRUE(rig.take_notices().empty());
  // Just the two accepted dispatches appear, so the refused ones never reached the program.
  EXPECT_EQ(jiv.argv_log(), "backlog get first\n"
                            "agents spawn --node first-id --no-wait\n"
                            "backlog get n2\n"
                            "agents spawn --node n2-id --no-wait --agent jiv:architect /jiv:blueprint n2-id\n");
}

TEST(BoardDispatch, ABoardVerbOnAQueuedCardReachesTheStore) {
  DispatchRig rig;
  proto::BacklogCard card;
  card.id = "n7";
  card.priority = "p2";
  card.state = proto::CardState::Ready;
  rig.core.publish_backlog({card});
  (void)rig.take_notices();
  const fs::path graph = jiv::testing::tree() / "graph.json";
  jiv::testing::EnvScope graph_at("JIV_GRAPH_JSON", graph.string());
  // Stops the test if the variable did not take effect, since the verb would then go to a graph
  // this keeper does not serve.
  ASSERT_EQ(backlog_view::graph_path(), graph);
  FrameKeeper keeper(graph, reply(keeper_ok("{}")));
  (void)rig.core.command(
      1, proto::Command{CommandVariant::BacklogVerb,
                        {std::string("n7"), proto::Tagged{static_cast<uint16_t>(BacklogVerb::Defer), {}}}});
  EXPECT_EQ(rig.next_notice(), "defer: n7");
  // A fragment is enough here, as the table test above pins the whole frame.
  EXPECT_NE(keeper.finish().find(R"("name":"defer")"), std::string::npos);
}

}  // namespace
}  // namespace jiv::mux_server
