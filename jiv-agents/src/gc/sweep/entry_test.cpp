/*
 * Runs the sweep entry points against a seeded graph and registry in the test home. The dry-run
 * test replaces the outside capabilities with fakes, compares a settled plan with an unsettled
 * one, and then checks that the registry, journal and graph are as before. The other test calls
 * the release form and then the real sweep on the same open ship row, so the order of the two
 * calls matters.
 */
#include "gc/sweep/entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/agents_listing.h"
#include "gc/phase_close/testing/ship_repo.h"
#include "gc/sweep/graph_rows.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/api/typed_api.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::gc::entry_tests {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Returns the pid of a process that has already ended. waitpid collects the child, so no zombie
// keeps the pid looking alive, and _exit leaves the test process's exit handlers and buffered
// output alone in the child.
std::uint32_t gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// The dry run judges a row against the graph as its settlement would leave it:
// the do row the stamp would make stale is settled, so the row would retire.
TEST(GcSweepDryRun, JudgesAsIfSettledAndChangesNothing) {
  const auto home = paths::AgentsHome::from_env();
  // The execute row has no ended_at, so it is still open on a done node. Its harness and session
  // id are the ones given to the registry entry below, which is how the row comes to hold that
  // session.
  graph_test::seed({Json{{"id", "ab-1111"},
                         {"status", "done"},
                         {"completed_at", "2026-01-01T02:00:00Z"},
                         {"cwd", "/w"},
                         {"pr_number", 5},
                         {"sessions", Json::array({Json{{"phase", "execute"},
                                                        {"harness", "codex"},
                                                        {"session_id", "s1"},
                                                        {"started_at", "2026-01-01T00:00:00Z"}}})}}});
  state::RegistryEntry r;
  r.name = "w1";
  r.cwd = (testing::tree() / "work").string();
  r.harness = "codex";
  r.harness_session_id = "s1";
  r.status = state::AgentStatus::Exited;
  r.origin = "spawn";
  r.created_at = "2026-01-01T00:00:00Z";
  r.pid = gone_pid();
  ASSERT_OK(state::update_registry(home.registry_json(), [&](state::Registry& reg) { reg.agents.push_back(r); }));
  // Taken after the setup and before the first dry run, so the later comparison covers just the
  // dry runs. A missing file counts as empty text.
  const auto journal_before = fs::exists(home.events_jsonl()) ? testing::read_file(home.events_jsonl()) : "";

  gc_sweep::SweepCapabilities caps;
  caps.read_graph = gc_sweep::read_graph_entries;
  caps.store_match = [](const state::RegistryEntry&) { return std::optional<std::vector<fs::path>>{}; };
  // Ages are keyed by harness session id, so "s1" has to match the entry above.
  caps.probe_ages = [](const std::vector<state::RegistryEntry>&) {
    return std::map<std::string, std::optional<std::int64_t>>{{"s1", 5000}};
  };
  int stops = 0;
  // Counts the call and still reports success, so a stray stop would show up in the count without
  // changing the path of the sweep.
  caps.stop = [&](const state::RegistryEntry&) { return ++stops, true; };
  // One fake serves both capabilities, and NotApplicable tells the sweep that there is nothing to
  // close in either place.
  caps.active_surface = caps.mux_member = [](const state::RegistryEntry&) {
    return receipt::CascadeOutcome{receipt::CascadeOutcome::Kind::NotApplicable, "n/a"};
  };
  caps.claude_roster = [] { return claude_roster::ClaudeAgentsSnapshot{}; };
  caps.tree_probe = [](const state::RegistryEntry&) { return gc_sweep::TreeProbe{}; };
  caps.take_worktree = [](const state::RegistryEntry& row) {
    return worktree_take::WorktreeTake{worktree_take::WorktreeTake::Kind::Removed, row.cwd};
  };
  // Reporting the pull request as merged is what lets the plan treat the open do row as stale.
  auto merged = [](const std::string&, const fs::path&) { return additional_prs::PrState::merged; };
  // This decision retires whatever it is given, so a row that is kept was held by something
  // outside the decision, here the open do row.
  auto retire = [](const gc::GcRow&, std::uint64_t) -> std::optional<gc::KeepReason> { return std::nullopt; };

  auto s = gc_sweep_dry_run_using(home, 900, caps, merged, retire, 1'780'272'000);
  ASSERT_EQ(s.settled_do_rows.size(), 1u);
  EXPECT_EQ(s.settled_do_rows[0], (gc_sweep::Text3{"ab-1111", "codex", "s1"}));
  ASSERT_EQ(s.retired.size(), 1u) << "without the settlement the open do row would hold it";
  EXPECT_EQ(s.retired[0].first, "w1");
  EXPECT_TRUE(s.kept_open_do_row.empty());

  // The nudge plan is the planner's, over the summary's open-PR rows, under the
  // retire grace at the sweep's time.
  std::vector<std::string> asked;
  // Records the arguments of each call and returns a fixed plan, so the test can check both what
  // the planner is asked and that its answer arrives unchanged.
  NudgePlanner planner = [&](const paths::AgentsHome&, const std::vector<gc_sweep::OpenPrRow>& rows,
                             std::int64_t threshold, std::int64_t at) {
    asked.push_back(std::to_string(rows.size()) + " rows at " + std::to_string(threshold) + "/" + std::to_string(at));
    return std::vector<std::pair<std::string, std::string>>{{"x", "wait"}};
  };
  // The inputs match the first run except for the planner, so the nudge list is the difference
  // under test.
  auto planned = gc_sweep_dry_run_using(home, 900, caps, merged, retire, 1'780'272'000, planner);
  // A single entry proves a single call. The planner is asked even with no rows, and it receives
  // the 900 s grace as its threshold and the sweep's time unaltered.
  EXPECT_EQ(asked, (std::vector<std::string>{"0 rows at 900/1780272000"}));
  EXPECT_EQ(planned.open_pr_nudge, (std::vector<gc_sweep::Text2>{{"x", "wait"}}));
  EXPECT_TRUE(s.open_pr_nudge.empty()) << "no planner, no plan";

  // The same judged against the graph as it stands: the do row holds the row.
  auto unread = [](const std::string&, const fs::path&) { return additional_prs::PrState::unknown; };
  // With the state unknown the plan settles nothing. The same row is now held, although the
  // decision would still retire it.
  auto held = gc_sweep_dry_run_using(home, 900, caps, unread, retire, 1'780'272'000);
  EXPECT_TRUE(held.settled_do_rows.empty());
  EXPECT_TRUE(held.retired.empty());

  // The counter is shared by the three dry runs above, so zero covers them together.
  EXPECT_EQ(stops, 0);
  auto reg = state::load_registry(home.registry_json());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->agents.size(), 1u);
  EXPECT_FALSE(fs::exists(home.path() / "reap-receipts"));
  EXPECT_EQ(fs::exists(home.events_jsonl()) ? testing::read_file(home.events_jsonl()) : "", journal_before);
  auto rows = gc_sweep::read_graph_rows(home);
  ASSERT_TRUE(rows);
  // The seed gave no merge_status, so a value here would mean that the planned stamp had been
  // written to the graph.
  EXPECT_TRUE((*rows)[0]["merge_status"].is_null()) << "the plan wrote nothing";
}

// The real sweep settles the open ship row of a node whose pull request merged;
// the release form leaves ship rows to the real sweep.
TEST(GcSweep, TheRealSweepSettlesShipRowsAndTheReleaseDoesNot) {
  phase_close_testing::ShipRepo repo;
  const auto home = paths::AgentsHome::from_env();
  // The node is already done and merged while its ship row lacks an ended_at, which leaves that
  // row as the thing to settle.
  graph_test::seed({Json{{"id", "ab-2222"}, {"title", "T"}, {"status", "done"}, {"cwd", repo.dir.string()},
                         {"pr_number", 42}, {"merge_status", "merged"},
                         {"sessions", Json::array({Json{{"phase", "ship"}, {"harness", "codex"}, {"session_id", "s9"},
                                                        {"started_at", "2025-02-01T00:00:00Z"}}})}}});
  // A fatal assertion in a helper returns from the helper alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  // Adds no agents, so neither sweep below has a session to judge and the ship row is what the
  // test observes.
  ASSERT_OK(state::update_registry(home.registry_json(), [](state::Registry&) {}));
  const events::EventEmitter emitter(home.events_jsonl(), "daemon");
  // Gives "" while the ship row is open and "?" when the rows cannot be read, so a failed read
  // cannot pass for an open row.
  auto ship_end = [&] {
    auto rows = backlog::api::rows(graph_test::graph());
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? (*rows)[0]["sessions"][0].value("ended_at", "") : std::string("?");
  };
  // Has to run before the real sweep, which closes the ship row and would leave nothing to show
  // that the release form skipped it.
  auto released = gc_sweep_release(home, emitter, 900, 30, gc_sweep::Release{"nobody", "stop", ""});
  EXPECT_EQ(ship_end(), "");
  EXPECT_TRUE(released.settle_refused.empty());
  auto swept = gc_sweep(home, emitter, 900, 30);
  // The expected end is a fixed time in the past, so the row must not be stamped with the time of
  // the test run.
  EXPECT_EQ(ship_end(), "2025-02-01T10:00:00Z");
  EXPECT_TRUE(swept.settle_refused.empty()) << ::testing::PrintToString(swept.settle_refused);
  // The count spans both calls: one log run for the release form and the real sweep together.
  EXPECT_EQ(repo.log_runs(), 1u);
}

}  // namespace
}  // namespace jiv::gc::entry_tests
