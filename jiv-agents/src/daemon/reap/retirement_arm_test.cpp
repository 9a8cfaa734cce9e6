// One retirement pass over a temporary agents home and claims root, with the
// process table left alone and the roster sweep injected.
#include "daemon/reap/retirement_arm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::gc {
namespace retirement_arm_test {

namespace fs = std::filesystem;
namespace t = jiv::testing;

std::vector<std::string> event_types(const fs::path& journal) {
  event_store::EventQuery q;
  auto rows = event_store::query_events(journal, q);
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back((*v)["type"].get<std::string>());
  return out;
}

struct Pass : ::testing::Test {
  fs::path root = t::tree() / "repo";
  paths::AgentsHome home = paths::AgentsHome::at(t::tree() / "agents");
  t::EnvScope env{{{"JIV_AGENTS_RETIRE_INTERVAL_SECS", std::nullopt}, {"JIV_AGENTS_RETIRE_GRACE_SECS", std::nullopt}}};

  RetirementArmInputs inputs(RosterSweep roster, std::shared_ptr<RetireIntervalCell> cell) {
    SweepHost host;
    host.ps = (t::tree() / "no-such-ps").string();  // a shared machine's processes are not the test's
    return {home.events_jsonl(), root, home, std::chrono::seconds(300), std::move(roster), std::move(cell), host};
  }
};

TEST_F(Pass, TheSubSweepsRunInOrderAndAFailureStopsNoneAfterIt) {
  t::write_file(root / ".jiv" / "config.toml",
                "[agents]\nretire_grace_s = 1200\nretire_interval_s = 120\n[agents.reap]\nroster_scope = \"off\"\n");
  auto cell = std::make_shared<RetireIntervalCell>();
  cell->interval = std::chrono::seconds(300);
  std::vector<std::string> seen_by_roster;
  std::optional<std::pair<std::uint64_t, agents_config::RosterScope>> roster_args;
  maybe_retirement_sweep(inputs(
      [&](const paths::AgentsHome&, const fs::path&, std::uint64_t grace,
          agents_config::RosterScope scope) -> roster_reap::RosterReapSummary {
        seen_by_roster = event_types(home.events_jsonl());
        roster_args = {grace, scope};
        throw std::runtime_error("roster unreadable");
      },
      cell));
  // The state-file reap journals first, then the orphan reap of the unowned sweeps.
  EXPECT_EQ(seen_by_roster, (std::vector<std::string>{"state_reap", "orphan_reap_sweep"}));
  // The roster sweep is called with the configured grace even when its scope is off.
  ASSERT_TRUE(roster_args);
  EXPECT_EQ(roster_args->first, 1200u);
  EXPECT_EQ(roster_args->second, agents_config::RosterScope::off);
  // The failed roster sweep did not keep the next interval from being stored.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(120));
}

TEST_F(Pass, AChangedIntervalTakesEffectAfterThePass) {
  t::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 600\n");
  auto cell = seed_retire_interval_cell(root);
  // 600 is held to a third of the default grace of 900.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(300));
  t::write_file(root / ".jiv" / "config.toml", "[agents]\nretire_interval_s = 3\nretire_grace_s = 12\n");
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(300)) << "the tick never reads configuration";
  int roster_calls = 0;
  maybe_retirement_sweep(inputs(
      [&](const paths::AgentsHome&, const fs::path&, std::uint64_t, agents_config::RosterScope) {
        ++roster_calls;
        return roster_reap::RosterReapSummary{};
      },
      cell));
  EXPECT_EQ(roster_calls, 1);
  // 3 is below 5, so 300, then held to a twelfth-second grace's floor of 5.
  EXPECT_EQ(retire_interval_snapshot(*cell), std::chrono::seconds(5));
}

TEST_F(Pass, TheProductionRosterSweepOverAnEmptyRegistryRetiresNothing) {
  auto summary = production_roster_sweep(home, root, 900, agents_config::RosterScope::all);
  EXPECT_TRUE(summary.retired.empty());
  EXPECT_TRUE(summary.refused.empty());
}

}  // namespace retirement_arm_test
}  // namespace jiv::gc
