#include "plans/plan_stamp/plan_stamp.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::plan_doc::stamp {
namespace {

TEST(PlanStamp, neither_stamp_nor_graduation_claims_success_or_touches_the_plan) {
  const auto plan = jiv::testing::tree() / "plan.md";
  jiv::testing::write_file(plan, "---\nstatus: active\n---\n");
  auto stamped = cmd_stamp(plan, "s-1", {"https://example.invalid/pr/1"}, 1, false, std::nullopt);
  auto graduated = cmd_graduate(plan, false, jiv::testing::tree() / "events.jsonl");
  EXPECT_NE(stamped.code, 0);
  EXPECT_NE(graduated.code, 0);
  EXPECT_NE(stamped.output.find("not built"), std::string::npos);
  EXPECT_NE(graduated.output.find("not built"), std::string::npos);
  EXPECT_EQ(jiv::testing::read_file(plan), "---\nstatus: active\n---\n");
  EXPECT_FALSE(std::filesystem::exists(jiv::testing::tree() / "events.jsonl"));
}

}  // namespace
}  // namespace jiv::plan_doc::stamp
