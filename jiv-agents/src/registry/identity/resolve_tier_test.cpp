#include "registry/identity/resolve_tier.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::resolve_tier {
namespace {

using Json = nlohmann::ordered_json;

TEST(ResolveTier, SessionShapes) {
  struct Case {
    const char* text;
    bool shaped;
  };
  const Case cases[] = {
      {"ses_", false},
      {"ses_abc123", true},
      {"ses_abc-123", false},
      {"ses_abc_123", false},
      {"AbCd1234", true},
      {"abc-1234", false},
      {"ABCDEF01-2345-4678-9ABC-DEF012345678", true},
      {"abcdef01-2345-4678-9abc", false},
      {"abcdef01-2345-4678-9abc-def01234567g", false},
      {"  abcd1234 \n", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_session_shaped(c.text), c.shaped) << c.text;
}

TEST(ResolveTier, JivIdTiers) {
  const std::string jiv = "11111111-2222-4333-8444-555555555555";
  Json row = {{"jiv_id", jiv}, {"harness_session_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}};
  EXPECT_EQ(entry_session_tier(row, jiv), 0u);
  EXPECT_EQ(entry_session_tier(row, "11111111"), 1u);
  EXPECT_EQ(entry_session_tier(row, "1111111"), std::nullopt);
  // A trailing blank fails the untrimmed full-id test but a session id can still match.
  Json same = {{"jiv_id", jiv}, {"harness_session_id", jiv}};
  EXPECT_EQ(entry_session_tier(same, jiv + " "), 0u) << "through the harness session id";
  EXPECT_EQ(entry_session_tier(same, "11111111"), 1u) << "no jiv handle; the session's canonical handle";
  Json only_jiv = {{"jiv_id", jiv}};
  EXPECT_EQ(entry_session_tier(only_jiv, jiv + " "), std::nullopt);
  EXPECT_EQ(entry_session_tier(only_jiv, "11111111 "), 1u);
}

TEST(ResolveTier, SessionTiers) {
  Json no_hsid = {{"related_session_id", "ses_Related1"}};
  EXPECT_EQ(entry_session_tier(no_hsid, "ses_Related1"), std::nullopt);
  EXPECT_EQ(entry_matched_full_id(no_hsid, "ses_Related1"), "ses_Related1");

  Json both = {{"harness_session_id", "aaaaaaaa-bbbb-4ccc-8ddd-000012345678"}, {"related_session_id", "12345678"}};
  EXPECT_EQ(entry_session_tier(both, "12345678"), 2u) << "first member decides, not the lowest tier";

  const std::string pred = "99999999-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  Json preds = {{"harness_session_id", "x"}, {"predecessor_session_ids", {7, pred}}};
  EXPECT_EQ(entry_session_tier(preds, "99999999"), std::nullopt);
  EXPECT_EQ(entry_session_tier(preds, pred), 0u);
  EXPECT_EQ(entry_matched_full_id(preds, pred), pred);

  Json wrong_types = {{"harness_session_id", 5}, {"jiv_id", nullptr}, {"predecessor_session_ids", "x"}};
  EXPECT_EQ(entry_session_tier(wrong_types, "5"), std::nullopt);
  EXPECT_EQ(entry_matched_full_id(wrong_types, "x"), std::nullopt);
  EXPECT_EQ(entry_matched_full_id(Json::array(), "x"), std::nullopt);
}

}  // namespace
}  // namespace jiv::resolve_tier
