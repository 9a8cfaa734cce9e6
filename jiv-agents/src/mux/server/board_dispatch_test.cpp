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

std::string keeper_ok(const std::string& result) { return R"({"id":1,"ok":true,"result":)" + result + "}"; }
const std::string kRefused = R"({"ok":false,"error":{"message":"no node resolves to 'n7'"}})";

TEST(BoardVerbRun, SendsTheVerbToTheStoreAndWordsItsAnswer) {
  const fs::path graph = jiv::testing::tree() / "graph.json";
  struct Case {
    BacklogVerb verb;
    std::string answer;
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
    FrameKeeper keeper(graph, reply(c.answer));
    EXPECT_EQ(run_backlog_verb(graph, "n7", c.verb), c.notice);
    const std::string& sent = keeper.finish();
    if (!c.request.empty()) {
      EXPECT_EQ(sent, c.request);
    }
  }
}

TEST(BoardVerbRun, AFloatThatTheStoreRefusesNamesItsLabel) {
  const fs::path graph = jiv::testing::tree() / "graph.json";
  FrameKeeper keeper(graph, reply(kRefused));
  const std::string notice = run_backlog_verb(graph, "n7", BacklogVerb::RankTop);
  (void)keeper.finish();
  EXPECT_EQ(notice.rfind("float to top n7: ", 0), 0u) << notice;
}

// A jiv stand-in: `backlog next` finds nothing ready, `backlog get` answers the
// node it is asked for, `agents spawn` prints a receipt; every argv is logged.
struct FakeJiv {
  fs::path dir = jiv::testing::tree() / "fake-jiv";
  fs::path log = dir / "argv.log";
  FakeJiv() {
    fs::create_directories(dir);
    const fs::path program = dir / "jiv";
    std::ofstream(program) << "#!/bin/sh\n"
                              "printf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                              "case \"$1 $2\" in\n"
                              "  'backlog next') echo 'nothing ready' >&2; exit 1 ;;\n"
                              "  'backlog get') printf '{\"id\":\"%s-id\",\"slug\":\"\"}\\n' \"$3\" ;;\n"
                              "  'agents spawn') echo '{\"pane_id\":9,\"seed\":\"submitted\"}' ;;\n"
                              "esac\n";
    ::chmod(program.c_str(), 0755);
  }
  std::string argv_log() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path() const { return (dir / "jiv").string(); }
};

struct DispatchRig : core_rig::AttachedCore {
  DispatchRig() : AttachedCore(24, 80) { (void)take_notices(); }
  std::vector<std::string> take_notices() {
    std::vector<std::string> out;
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message && step.msg.variant == proto::ServerVariant::Notice)
        out.push_back(std::get<std::string>(step.msg.fields[0].data));
    return out;
  }
  // The first notice the client is sent, waiting for it.
  std::string next_notice() {
    std::vector<std::string> seen;
    (void)until([&] {
      for (auto& n : take_notices()) seen.push_back(n);
      return !seen.empty();
    });
    return seen.empty() ? "" : seen.front();
  }
};

TEST(BoardDispatch, DispatchesFromTheBoardAndAnswersTheClientThatAsked) {
  FakeJiv jiv;
  jiv::testing::EnvScope bin("JIV_BIN", jiv.path());
  DispatchRig rig;

  rig.core.handle_msg(msg::Forwarded{1, proto::ClientMsg{proto::ClientVariant::DispatchNext, {proto::Value()}}});
  EXPECT_EQ(rig.next_notice(), "no ready work");

  (void)rig.core.command(1, proto::Command{CommandVariant::DispatchNode, {std::string("n1"), std::string("acct")}});
  EXPECT_EQ(rig.next_notice(), "dispatched n1-id");
  (void)rig.core.command(1, proto::Command{CommandVariant::DispatchPlan, {std::string("n2"), proto::Value()}});
  EXPECT_EQ(rig.next_notice(), "dispatched n2-id");

  EXPECT_EQ(jiv.argv_log(), "backlog next\n"
                            "backlog get n1\n"
                            "agents spawn --node n1-id --no-wait --account acct\n"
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
  ASSERT_EQ(backlog_view::graph_path(), graph);
  FrameKeeper keeper(graph, reply(keeper_ok("{}")));
  (void)rig.core.command(
      1, proto::Command{CommandVariant::BacklogVerb,
                        {std::string("n7"), proto::Tagged{static_cast<uint16_t>(BacklogVerb::Defer), {}}}});
  EXPECT_EQ(rig.next_notice(), "defer: n7");
  EXPECT_NE(keeper.finish().find(R"("name":"defer")"), std::string::npos);
}

}  // namespace
}  // namespace jiv::mux_server
