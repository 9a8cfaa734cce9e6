#include "merge/gates/merge_gates.h"

#include <gtest/gtest.h>

namespace jiv::merge_gates {
namespace {

using authorized_merge::Blocker;

TEST(MergeGates, EachGateNotBuiltIsAnUnknownBlockerSoNothingMergesOnIt) {
  const authorized_merge::Probes probes;
  const std::filesystem::path cwd = "/r";
  const auto coverage = coverage_gate(probes, cwd, 7);
  const std::vector<std::pair<std::string, std::optional<Blocker>>> gates = {
      {"coverage_gate", coverage.blocker},
      {"stub_manifest_gate", stub_manifest_gate(cwd, {}, 7)},
      {"plan_fidelity_blocker", plan_fidelity_blocker(probes, cwd, 7)},
      {"overlap_blocker", overlap_blocker(probes, cwd, 7)},
      {"visual_approval_blocker", visual_approval_blocker(probes, cwd, 7, std::string(40, 'a'))},
  };
  for (const auto& [gate, blocker] : gates)
    EXPECT_EQ(blocker, Blocker::unknown(gate, gate + " is not built into this jiv-agents yet; refusing to assume clear"));
  EXPECT_EQ(coverage.note, std::nullopt);
}

}  // namespace
}  // namespace jiv::merge_gates
