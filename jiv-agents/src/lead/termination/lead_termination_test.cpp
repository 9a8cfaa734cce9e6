#include "lead/termination/lead_termination.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::lead_termination {
namespace {

TEST(ParseLeadManifest, ReadsTheFrontMatterWithItsDefaults) {
  auto m = parse_lead_manifest(
      "---\njiv_id: \"team-api-1\"\nscope: api\nshape: org\nqueue: n-1, ,n-2\nharness_session_id: null\n"
      "term: span:4h\nterm_reason: handed over\nrespawn_count: 3\nrespawn_ceiling: x\n---\nrespawn_count: 9\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->jiv_id, "team-api-1");
  EXPECT_EQ(m->scope, "api");
  EXPECT_EQ(m->shape, "org");
  EXPECT_EQ(m->queue, (std::vector<std::string>{"n-1", "n-2"}));
  EXPECT_EQ(m->harness_session_id, "");
  EXPECT_EQ(m->term_reason, "handed over");
  EXPECT_EQ(m->respawn_count, 3u);
  EXPECT_EQ(m->respawn_ceiling, 4u);
  EXPECT_EQ(m->budget_max_iterations, 40u);
  for (const char* refused : {"jiv_id: a\n", "---\nscope: api\n---\n", "---\njiv_id: \"\"\n---\n"})
    EXPECT_FALSE(parse_lead_manifest(refused)) << refused;
}

TEST(DrainReserveBody, NamesTheCutDrainInItsKeyOrder) {
  EXPECT_EQ(drain_reserve_body("s-1", "api", 5000, 5210, 800).dump(),
            R"({"session_id":"s-1","scope":"api","bound_ms":5000,"elapsed_ms":5210,"remaining_budget_ms":800})");
}

}  // namespace
}  // namespace jiv::lead_termination
