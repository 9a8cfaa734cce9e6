// The decision log of graph.db through its two typed writes: idempotent ids,
// the subject link, the version stamp, all-or-nothing records and the live
// answer to a question.

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/api/decision_writes.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/tables/decisions.h"

namespace api = jiv::backlog::api;
namespace decisions = jiv::backlog::decisions;
using jiv::json_text::Json;
using jiv::graph_test::graph;
using jiv::graph_test::seed;

namespace {

Json decision(const std::string& id, const std::string& subject, const std::string& qid, const std::string& text) {
  Json d = Json::object();
  d["decision_id"] = id;
  d["decision"] = text;
  d["subject"] = subject;
  d["question_id"] = qid;
  return Json{{"ts", "2026-01-02T03:04:05.678+00:00"}, {"type", "operator_decision"}, {"source", "target"}, {"data", d}};
}

Json retraction(const std::string& id, const std::string& target) {
  return Json{{"type", "decision_retracted"},
              {"data", Json{{"retraction_id", id}, {"target_decision_id", target}}}};
}

std::int64_t count(const std::string& sql) {
  auto conn = jiv::backlog::open(graph());
  EXPECT_TRUE(conn);
  auto v = conn->query_int(sql);
  EXPECT_TRUE(v);
  return v && *v ? **v : -1;
}

std::optional<decisions::LiveAnswer> live(const std::string& qid) {
  auto conn = jiv::backlog::open(graph());
  EXPECT_TRUE(conn);
  auto a = decisions::live_answer(*conn, qid);
  EXPECT_TRUE(a) << a.error();
  return a ? *a : std::nullopt;
}

}  // namespace

TEST(DecisionWrites, SameIdTwiceKeepsFirstRowAndLinkButStampsTwice) {
  seed({Json::parse(R"({"id":"n-1","slug":"Alpha-Slug","title":"T"})")});
  auto before = api::fresh_version(graph());
  auto first = api::decision_record(graph(), decision("d-00000001", "n-1", "q-1", "first"));
  ASSERT_OK(first);
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->record["data"]["decision"], "first");
  ASSERT_OK(api::decision_record(graph(), decision("d-00000001", "n-1", "q-1", "second")));
  EXPECT_EQ(api::fresh_version(graph()), before + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_decisions WHERE node_id = 'n-1'"), 1);
  EXPECT_EQ(Json::parse(live("q-1")->data)["decision"], "first");
  EXPECT_EQ(live("q-1")->created_at, "2026-01-02T03:04:05.678+00:00");
  EXPECT_EQ(live("q-1")->source, std::optional<std::string>("target"));
}

TEST(DecisionWrites, SubjectLinksByIdOrSlugIgnoringCaseInOrder) {
  seed({Json::parse(R"({"id":"n-1","slug":"Alpha-Slug","title":"T"})")});
  ASSERT_OK(api::decision_record(graph(), decision("d-00000001", "alpha-slug", "q-1", "a")));
  ASSERT_OK(api::decision_record(graph(), decision("d-00000002", "N-1", "q-2", "b")));
  ASSERT_OK(api::decision_record(graph(), decision("d-00000003", "no-such-node", "q-3", "c")));
  EXPECT_EQ(count("SELECT seq FROM node_decisions WHERE event_id = 'd-00000001'"), 0);
  EXPECT_EQ(count("SELECT seq FROM node_decisions WHERE event_id = 'd-00000002'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM node_decisions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 3);
}

TEST(DecisionWrites, AFailedRecordLeavesNothing) {
  seed({Json::parse(R"({"id":"n-1","title":"T"})")});
  auto before = api::fresh_version(graph());
  Json bad = decision("d-00000001", "n-1", "q-1", "x");
  bad["ts"] = "2026-01-02T03:04:05";  // neither Z nor +00:00
  auto r = api::decision_record(graph(), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("decisions_created_at_iso"), std::string::npos) << r.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM decisions"), 0);
  EXPECT_EQ(api::fresh_version(graph()), before);

  struct Case {
    Json event;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"data", Json::object()}}, "event has no type"},
      {Json{{"type", "note\"x"}, {"data", Json::object()}}, R"(unsupported event type "note\"x")"},
      {Json{{"type", "operator_decision"}, {"data", Json::array()}}, "event data is not an object"},
      {Json{{"type", "operator_decision"}, {"data", Json{{"decision_id", ""}}}}, "operator_decision has no decision_id"},
      {Json{{"type", "decision_retracted"}, {"data", Json{{"decision_id", "d-1"}}}},
       "decision_retracted has no retraction_id"},
  };
  for (const auto& c : cases) {
    auto out = api::decision_retract(graph(), c.event);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST(DecisionWrites, LiveAnswerSkipsRetractedAndOtherQuestions) {
  EXPECT_FALSE(live("q-1"));
  ASSERT_OK(api::decision_record(graph(), decision("d-00000001", "s", "q-1", "older")));
  ASSERT_OK(api::decision_record(graph(), decision("d-00000002", "s", "q-1", "newer")));
  ASSERT_OK(api::decision_record(graph(), decision("d-00000003", "s", "q-2", "other")));
  EXPECT_EQ(Json::parse(live("q-1")->data)["decision_id"], "d-00000002");
  ASSERT_OK(api::decision_retract(graph(), retraction("r-1", "d-00000002")));
  auto back = live("q-1");
  ASSERT_TRUE(back);
  EXPECT_EQ(Json::parse(back->data)["decision_id"], "d-00000001");
  ASSERT_OK(api::decision_retract(graph(), retraction("r-2", "d-00000001")));
  EXPECT_FALSE(live("q-1"));
  EXPECT_EQ(Json::parse(live("q-2")->data)["decision"], "other");
}
