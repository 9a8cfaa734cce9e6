#include "plans/law_match/law_match.h"

#include <gtest/gtest.h>

namespace jiv::law_match {
namespace {

TEST(LawMatch, ExactHitsOnTheSubjectOrElseTheNode) {
  std::vector<LawRow> laws = {{"d-1", "deploy-key", "rotate weekly", "t", "law"},
                              {"d-2", "n-7", "ship", "t", std::nullopt},
                              {"d-3", " deploy-key ", "never by hand", "t", "law"}};
  auto bySubject = ask_answer({"q", std::string(" deploy-key"), std::string("n-7"), laws});
  ASSERT_EQ(bySubject.exact.size(), 1u);
  EXPECT_EQ(bySubject.exact[0].subject, "deploy-key");
  EXPECT_EQ(bySubject.exact[0].law_ids, (std::vector<std::string>{"d-1", "d-3"}));
  auto byNode = ask_answer({"q", std::nullopt, std::string("n-7"), laws});
  ASSERT_EQ(byNode.exact.size(), 1u);
  EXPECT_EQ(byNode.exact[0].law_ids, (std::vector<std::string>{"d-2"}));
  EXPECT_TRUE(ask_answer({"q", std::string("other"), std::nullopt, laws}).exact.empty());
  auto none = ask_answer({"q", std::string("deploy-key"), std::nullopt, {}});
  EXPECT_TRUE(none.exact.empty());
  EXPECT_TRUE(none.nearby.empty());
  EXPECT_FALSE(none.refusal);
}

TEST(LawMatch, RowsFromJson) {
  auto row = law_row_from_json(json_text::Json::parse(R"({"decision_id":"d-1","subject":"s","decision":"x","ts":"t","lane":"law"})"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lane, std::optional<std::string>("law"));
  EXPECT_FALSE(law_row_from_json(json_text::Json::parse(R"({"decision_id":"d-1","subject":"s","ts":"t"})")));
  EXPECT_FALSE(law_row_from_json(json_text::Json::parse(R"(["d-1"])")));
}

}  // namespace
}  // namespace jiv::law_match
