#include "plans/decision_index/decision_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::decision_index {
namespace {

using Json = nlohmann::ordered_json;

TEST(DecisionIndex, StateHomeFromJivHomeElseHome) {
  {
    testing::EnvScope env({{"JIV_HOME", "/x/jh"}, {"HOME", "/x/h"}});
    EXPECT_EQ(default_state_path(), std::filesystem::path("/x/jh"));
  }
  {
    testing::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", "/x/h"}});
    EXPECT_EQ(default_state_path(), std::filesystem::path("/x/h/.jiv"));
  }
  {
    testing::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(default_state_path(), std::filesystem::path("./.jiv"));
  }
}

TEST(DecisionIndex, AnEnvelopeIsARowOnlyWithItsId) {
  struct Case {
    const char* line;
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {R"({"ts":"t1","type":"operator_decision","data":{"decision_id":"d-1","subject":"s"}})",
       Json{{"decision_id", "d-1"}, {"subject", "s"}, {"_event_type", "operator_decision"}, {"ts", "t1"}}},
      {R"({"type":"decision_retracted","data":{"target_decision_id":"d-1"}})",
       Json{{"target_decision_id", "d-1"}, {"_event_type", "decision_retracted"}}},
      {R"({"ts":"t1","type":"operator_decision","data":{"decision_id":""}})", std::nullopt},
      {R"({"ts":"t1","type":"operator_decision","data":{"target_decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"decision_retracted","data":{"decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"note","data":{"decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"operator_decision","data":"d-1"})", std::nullopt},
      {R"({"ts":"t1","type":"operator_dec)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flat_row(c.line), c.want) << c.line;
}

TEST(DecisionIndex, StoreRowsReadTheRecallStoresEnvelopes) {
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  const auto store = testing::tree() / "jh" / "decisions.jsonl";
  testing::write_file(store,
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"source\":\"target\",\"data\":{\"decision_id\":"
                      "\"d-00000001\"}}\nnot json\n");
  auto rows = read_store_rows(store);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["decision_id"], "d-00000001");
  EXPECT_EQ((*rows)[0]["_event_type"], "operator_decision");
}

TEST(DecisionIndex, TheLiveStoreIsNotBuiltAndAnswersNoRow) {
  // A recall store with a decision in it still gives no live row.
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  testing::write_file(testing::tree() / "jh" / "decisions.jsonl",
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-1\"}}\n");
  auto live = default_store_live();
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), "the decision index is not built into this jiv-agents yet");
}

TEST(DecisionIndex, DamagedJournalRowsAreCountedNotKept) {
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  const auto store = testing::tree() / "jh" / "decisions.jsonl";
  testing::write_file(store,
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-00000001\"}}\n"
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{}}\n"
                      "{\"ts\":\"t1\",\"type\":\"decision_retracted\",\"data\":\"d-00000001\"}\n"
                      "{\"ts\":\"t1\",\"type\":\"note\",\"data\":{}}\n"
                      "not json\n\n");
  auto read = read_store_rows_counted(store);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->damaged, 3u) << "a row of another type is not a damaged decision";
  auto plain = read_store_rows(store);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
}

}  // namespace
}  // namespace jiv::decision_index
