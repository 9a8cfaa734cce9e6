// The escalation scoreboard served by the real keeper program over its socket.
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"
#include "graph/store/testing/graph_test_util.h"
#include "worker/store_keeper/store_socket.h"
#include "worker/store_keeper/testing/store_client.h"

namespace sk = jiv::store_keeper;
namespace fs = std::filesystem;
using jiv::json_text::Json;
using jiv::testing::tree;

namespace {

class EscalationKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    graph = jiv::graph_test::graph();
    jiv::graph_test::seed({Json{{"id", "K1"}, {"title", "Keeper node"}}});
    sock = sk::store_socket_for(graph);
    // The view reads local times, so the keeper and this process share one zone.
    pid = sk::testing::spawn_keeper(
        jiv::testing::bin("jiv-agents-worker"),
        {"--sock", sock.string(), "--graph", graph.string(), "--events", (tree() / "escalation-events.jsonl").string()},
        {"TZ=Etc/GMT-3"}, tree() / "escalation-keeper.err");
  }
  void TearDown() override { sk::testing::stop_keeper(pid); }
  Json call(const Json& params) {
    return sk::testing::request(sock, {{"id", 4}, {"method", "scoreboard_escalation"}, {"params", params}});
  }
  fs::path graph, sock;
  pid_t pid = -1;
};

TEST_F(EscalationKeeper, AnswersAsTheLibraryDoes) {
  // s2's completion lies in the window only when read in the zone three hours east of UTC, so a keeper
  // reading times in another zone answers otherwise.
  const Json params = Json::parse(R"({
    "now": "2025-03-10T02:00:00", "since_days": 2,
    "events": [
      {"type":"delegated","ts":"2025-03-09T08:00:00+03:00",
       "data":{"node_id":"e1","handoff_kind":"capability_escalation","model":"big"}},
      {"type":"delegated","ts":"2025-03-09T09:00:00+03:00",
       "data":{"node_id":"e2","handoff_kind":"review","model":"big"}}],
    "rows": [
      {"type":"execution","graph_node_id":"e1","completed":"2025-03-09T10:00:00","cost_usd":2.5,"model":"big"},
      {"type":"execution","graph_node_id":"s1","completed":"2025-03-08T02:30:00","cost_usd":1.25,"model":"small"},
      {"type":"execution","graph_node_id":"s2","completed":"2025-03-07T23:30:00Z","cost_usd":9,"model":"small"},
      {"type":"execution","graph_node_id":"s3","completed":"2025-03-08T01:59:00","cost_usd":40,"model":"small"}],
    "entries": [
      {"id":"e1","created_at":"2025-03-09T06:00:00+03:00","merge_status":"merged","merged_at":"2025-03-09T09:30:00+03:00"},
      {"id":"s1","created_at":"2025-03-08T00:00:00+03:00"}]})");
  Json expected;
  {
    jiv::testing::EnvScope zone{{{"TZ", std::string("Etc/GMT-3")}}};
    auto lib = jiv::scoreboard_escalation::view(params);
    ASSERT_TRUE(lib) << lib.error();
    expected = *lib;
  }
  // s3 completed before the window opened; both the escalated and the stayed bucket are there
  ASSERT_EQ(expected.at("view").at("rows").size(), 2u) << expected.dump();
  EXPECT_EQ(expected.at("view").at("rows").at(1).at("spend_usd"), 10.25) << expected.dump();

  const Json reply = call(params);
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply.at("id"), 4);
  EXPECT_EQ(reply.at("result"), expected);
}

TEST_F(EscalationKeeper, AnUnreadableNowIsAnInvalidRequest) {
  EXPECT_EQ(call({{"now", "yesterday"}}),
            Json::parse(R"({"id":4,"ok":false,"error":{"kind":"invalid","message":"unparseable now \"yesterday\""}})"));
}

}  // namespace
