#include "merge/holds/row_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::merge_hold {
namespace {

using json_text::Json;

Json row(const char* text) { return *json_text::parse(text); }

TEST(RowsById, TextIdsInByteOrderTheLaterRowWinning) {
  const std::vector<Json> rows{row(R"({"id":"b","v":1})"), row(R"({"id":7,"v":2})"), row(R"({"v":3})"),
                               row(R"({"id":"a","v":4})"), row(R"({"id":"b","v":5})"), row(R"({"id":"B","v":6})"),
                               row(R"(["id","c"])"), row(R"({"id":null})")};
  auto index = rows_by_id(rows);
  std::vector<std::string> keys;
  for (const auto& [id, r] : index) keys.push_back(id);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(index.at("b")["v"], 5);
  EXPECT_EQ(index.at("a")["v"], 4);
  EXPECT_TRUE(rows_by_id({}).empty());
  EXPECT_TRUE(plan_rungs_by_id({}).empty());
}

TEST(PlanRungsById, EachIdsRungUnderTheSameRules) {
  const auto plan = jiv::testing::tree() / "plan.md";
  jiv::testing::write_file(plan, "---\nstatus: done\n---\nbody\n");
  const std::vector<Json> rows{
      Json{{"id", "p"}, {"plan_path", (jiv::testing::tree() / "missing.md").string()}},
      Json{{"id", "q"}},
      Json{{"id", 3}, {"plan_path", plan.string()}},
      Json{{"id", "p"}, {"plan_path", plan.string()}},
  };
  auto rungs = plan_rungs_by_id(rows);
  ASSERT_EQ(rungs.size(), 2u);
  EXPECT_EQ(rungs.at("p"), "done");
  EXPECT_EQ(rungs.at("q"), "none");
}

TEST(QuestionEvidenceKeys, PrefixedInInputOrder) {
  EXPECT_EQ(question_evidence_keys({"q2", "q1"}), (std::vector<std::string>{"question:q2", "question:q1"}));
  EXPECT_TRUE(question_evidence_keys({}).empty());
}

}  // namespace
}  // namespace jiv::merge_hold
