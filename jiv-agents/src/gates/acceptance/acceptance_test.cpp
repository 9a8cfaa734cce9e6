#include "gates/acceptance/acceptance.h"

#include <gtest/gtest.h>

namespace jiv::acceptance_evidence {
namespace {

TEST(Acceptance, TheRunnerThatIsNotBuiltRefusesWithItsReason) {
  auto run = decide_probe_run({"--plan", "plans/x.md", "--key", "close_probes", "--cwd", "/repo"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.output, R"({"reason": "the acceptance probe runner is not built into this jiv-agents yet"})");
}

}  // namespace
}  // namespace jiv::acceptance_evidence
