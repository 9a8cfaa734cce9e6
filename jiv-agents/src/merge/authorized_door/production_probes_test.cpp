#include "merge/authorized_door/production_probes.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::authorized_merge::door {
namespace {

namespace fs = std::filesystem;

// Which operations of a `Probes` are filled, in the record's order.
std::vector<bool> filled(const Probes& p) {
  return {bool(p.base_lineage), bool(p.merge_result),     bool(p.live_lanes), bool(p.checks_read),
          bool(p.review_hold),  bool(p.node_binding),     bool(p.release_slot), bool(p.main_repair_hold),
          bool(p.run_gh),       bool(p.ci_base),          bool(p.jiv_shell),  bool(p.take_slot),
          bool(p.dispatch_hold)};
}

TEST(ProductionProbes, EveryOperationIsFilledAndTheUpperOnesOnlyHere) {
  // An operation left empty would throw inside a decision instead of answering.
  EXPECT_EQ(filled(production_probes()), std::vector<bool>(13, true));
  EXPECT_EQ(filled(standalone_probes()), (std::vector<bool>{false, false, true, false, true, true, true, true, true,
                                                            true, true, true, false}));
}

TEST(ProductionProbes, TheUpperProbesAnswerThroughTheirHomes) {
  const fs::path dir = testing::tree() / "plain";
  fs::create_directories(dir);
  const Probes p = production_probes();
  PrFacts f;
  f.number = 3;
  f.head_sha = std::string(40, 'a');
  f.head_ref = "topic";
  f.base_ref = "main";
  // No backlog project: the dispatch-hold probe finds nothing to hold.
  EXPECT_EQ(p.dispatch_hold(dir, f), GateVerdict::pass());
  // Outside a repository the status door reads no checks: its word is taken
  // as it is, and nothing else of the reading is made up.
  const ChecksRead checks = p.checks_read(dir, 3);
  EXPECT_NE(checks.verdict, "green");
  EXPECT_FALSE(checks.rerun_recovered || checks.recovered_failures || checks.missing_checks);
  // Without an origin the lineage cannot be read, and it is never a pass.
  EXPECT_EQ(p.base_lineage(dir, f).kind, GateVerdict::Kind::unknown);
}

}  // namespace
}  // namespace jiv::authorized_merge::door
