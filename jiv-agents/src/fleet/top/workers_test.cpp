/*
 * Checks how workers are counted, which status they are served with and how their rows look.
 * `test_probes` keeps the machine's process checks and swaps only the claim lookup for the set in
 * `held_claims`, so a test decides which names are claimed. The census tests use sleeping children
 * as live pids and a reaped child as a dead one, and compare the workers in order. The tests of
 * `row_status`, `truth_handle` and `worker_rows` use values built by hand and need no process. The
 * claim set is shared by the whole test process, so a test that fills it must clear it.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "fleet/top/top.h"
#include "os/census/census.h"

namespace {

using namespace jiv::agents_top;
using jiv::state::AgentStatus;
using jiv::state::RegistryEntry;
using jiv::truth_record::TruthProbe;

// The names whose "worker:" claim the test holds.
std::unordered_set<std::string>& held_claims() {
  // It is static so that `claim_for_test`, a plain function with no state of its own, sees the
  // names a test has set.
  static std::unordered_set<std::string> names;
  return names;
}
bool claim_for_test(const std::string& name) { return held_claims().count(name) > 0; }

// Real processes, a claim store the test fills.
Probes test_probes() {
  Probes p = Probes::machine();
  p.worker_claim_held = claim_for_test;
  return p;
}

// A pid that no process holds: a child already reaped.
std::uint32_t dead_pid() {
  // The wait below matters: a child that has exited but is not reaped still answers signal 0 and
  // would pass as alive.
  pid_t p = ::fork();
  // `_exit` leaves the child at once, without running the test program's exit handlers or flushing
  // its buffers a second time.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

// The row has no short id and no start time, so on its own it is judged by its pid or a claim. The
// harness is "codex" because a "claude" row without a pid may also be counted through the roster.
RegistryEntry reg(const std::string& name, AgentStatus status, std::optional<std::uint32_t> pid) {
  RegistryEntry r;
  r.name = name;
  r.status = status;
  r.pid = pid;
  r.harness = "codex";
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

// The source is put before the name so that one comparison checks which pass listed a worker, as
// well as the order.
std::vector<std::string> names_of(const Census& c) {
  std::vector<std::string> out;
  for (const auto& w : c.workers) out.push_back(w.source + ":" + w.name);
  return out;
}

const auto kCensusNow = std::chrono::system_clock::now();

}  // namespace

TEST(TopWorkers, TheRosterPassListsLiveDistinctSessions) {
  jiv::testing::ChildProcesses kids;
  // Two live pids are needed to tell the run's own pid from its repl pid in the results.
  const auto a = static_cast<std::uint32_t>(kids.sleeper()), b = static_cast<std::uint32_t>(kids.sleeper());
  const std::uint32_t dead = dead_pid();
  const std::vector<RosterRun> roster = {
      {"", a, std::nullopt},                     // no session: never listed
      {"abcdef01-2222-3333", a, b},              // replPid alive: shown and measured
      {"nodash", b, dead},                       // replPid dead: the roster pid
      {"twice-1", dead, std::nullopt},           // dead first entry hides the later one
      {"twice-1", a, std::nullopt},
      {"low-1", 1, std::nullopt},                // pid 1 never counts
  };
  const Census c = census(roster, {}, kCensusNow, test_probes());
  // Six entries leave two workers, in roster order, each named by its session id up to the first
  // dash.
  ASSERT_EQ(names_of(c), (std::vector<std::string>{"claude:abcdef01", "claude:nodash"}));
  EXPECT_EQ(c.workers[0].pid, a);
  EXPECT_EQ(c.workers[0].process_pid, b);
  EXPECT_EQ(c.workers[0].session, "abcdef01-2222-3333");
  EXPECT_EQ(c.workers[0].substrate, "(foreign)");
  EXPECT_EQ(c.workers[0].stored_status, "live");
  // The repl pid of this run is the dead one, so the measured process falls back to the roster pid
  // `b`.
  EXPECT_EQ(c.workers[1].process_pid, b);
  // Only the registry pass records counted names, and there are no rows here.
  EXPECT_TRUE(c.counted_names.empty());
}

TEST(TopWorkers, TheRegistryPassCountsRowsByProcessRosterOrClaim) {
  jiv::testing::ChildProcesses kids;
  const auto live = static_cast<std::uint32_t>(kids.sleeper());
  // The sleeper's real start time gives both cases below: the same value matches, and one more
  // stands for a reused pid.
  const auto started = jiv::census::start_time_micros(live);
  ASSERT_TRUE(started);
  const std::uint32_t dead = dead_pid();
  // "exited-claimed" holds a claim as well, which shows that a claim cannot bring back a row whose
  // status is not live.
  held_claims() = {"reused-claimed", "exited-claimed", "claim-only"};

  std::vector<RegistryEntry> rows;
  rows.push_back(reg("plain", AgentStatus::Busy, live));                      // alive, no start time
  auto same = reg("same-start", AgentStatus::Idle, live);
  same.pid_start_time = *started;
  rows.push_back(same);
  auto reused = reg("reused", AgentStatus::Idle, live);
  reused.pid_start_time = *started + 1;                                       // another incarnation: no claim
  rows.push_back(reused);
  // The same mismatch as the row before, but with a claim held, so this one is counted.
  auto reused_claimed = reg("reused-claimed", AgentStatus::Idle, live);
  reused_claimed.pid_start_time = *started + 1;
  rows.push_back(reused_claimed);
  rows.push_back(reg("exited-claimed", AgentStatus::Exited, live));           // not a live status
  rows.push_back(reg("dead", AgentStatus::Live, dead));
  // There is no pid at all, so the claim is the only evidence for this row.
  rows.push_back(reg("claim-only", AgentStatus::Ready, std::nullopt));
  auto folded = reg("claude-row", AgentStatus::Idle, std::nullopt);            // folded into the roster run
  folded.harness = "claude";
  // This equals the part of the roster session before its dash, which is what the fold compares.
  // The row has no pid, so without the roster run it would be dropped.
  folded.short_id = "abcdef01";
  folded.spawned_by_session = "lead-session-123456";
  rows.push_back(folded);
  auto first = reg("first-of-two", AgentStatus::Busy, live);
  first.short_id = "s1";
  first.mux = jiv::state::MuxRef{"m", 3};
  rows.push_back(first);
  // The same short id as the row before it: the name is counted, but the row is not listed a
  // second time.
  auto second = reg("second-of-two", AgentStatus::Busy, live);
  second.short_id = "s1";
  rows.push_back(second);

  const std::vector<RosterRun> roster = {{"abcdef01-2222", live, std::nullopt}};
  const Census c = census(roster, rows, kCensusNow, test_probes());
  // Ten rows and one roster run give six workers. "reused", "exited-claimed" and "dead" are
  // dropped, "claude-row" is folded and "second-of-two" is hidden by its short id.
  EXPECT_EQ(names_of(c), (std::vector<std::string>{"claude:abcdef01", "jiv:plain", "jiv:same-start",
                                                   "jiv:reused-claimed", "jiv:claim-only", "jiv:first-of-two"}));
  EXPECT_EQ(c.counted_names,
            (std::unordered_set<std::string>{"plain", "same-start", "reused-claimed", "claim-only", "claude-row",
                                             "first-of-two", "second-of-two"}));
  // "claude-row" is the eighth row pushed, so its index is 7.
  EXPECT_EQ(c.workers[0].registry_index, 7u);
  EXPECT_EQ(c.workers[0].lead, "lead-session-123456");
  EXPECT_EQ(c.workers[3].pid, live) << "a reused pid counted by its claim is shown with that pid";
  EXPECT_EQ(c.workers[5].substrate, "pane");
  EXPECT_EQ(c.workers[1].substrate, "worker");
  // A start time that differs is an answer and gives no warning; only one that cannot be read
  // does.
  EXPECT_TRUE(c.warnings.empty());
  // Left filled, the set would vouch for rows of these names in later tests.
  held_claims().clear();
}

TEST(TopWorkers, AnUnreadableIncarnationCountsConservativelyWithAWarning) {
  jiv::testing::ChildProcesses kids;
  const auto live = static_cast<std::uint32_t>(kids.sleeper());
  Probes p = test_probes();
  // Only the start time is replaced. The pid still has to be alive, or the start time would not be
  // asked for.
  p.start_time = [](std::uint32_t) -> std::optional<std::uint64_t> { return std::nullopt; };
  auto row = reg("w1", AgentStatus::Busy, live);
  // The value itself does not matter. It has to be present, because a row without a start time is
  // accepted on its pid alone.
  row.pid_start_time = 5;
  const std::vector<RegistryEntry> rows = {row};
  const Census c = census({}, rows, kCensusNow, p);
  ASSERT_EQ(c.workers.size(), 1u);
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "top: process incarnation unreadable for w1; counting the live registry row conservatively"}));
}

TEST(TopWorkers, AStoredStatusTheEvidenceContradictsCarriesItsBasis) {
  jiv::testing::ChildProcesses kids;
  const auto live = static_cast<std::uint32_t>(kids.sleeper());
  // A spawn that never finished, long ago, with its process alive; and a busy row.
  const std::vector<RegistryEntry> rows = {reg("stuck", AgentStatus::Spawning, live), reg("busy", AgentStatus::Busy, live)};
  const Census c = census({}, rows, kCensusNow, test_probes());
  ASSERT_EQ(c.workers.size(), 2u);
  // Only the change is checked here, not the word it changes to. The busy row beside it shows that
  // an uncontradicted status keeps its word and gets no basis.
  EXPECT_NE(c.workers[0].stored_status, "spawning");
  EXPECT_TRUE(c.workers[0].status_basis.has_value());
  EXPECT_EQ(c.workers[1].stored_status, "busy");
  EXPECT_FALSE(c.workers[1].status_basis.has_value());
}

TEST(TopWorkers, TheServedStatusFollowsTheTruthInRuleOrder) {
  auto truth = [](std::optional<std::string> reach, std::optional<std::string> refusal, std::string state,
                  std::optional<double> age) {
    TruthProbe t;
    t.reachability = std::move(reach);
    t.provider_refusal = std::move(refusal);
    t.state = std::move(state);
    t.last_activity_age_s = age;
    return t;
  };
  // The first cases also satisfy later rules: "unreachable" comes with state "done" and an age of
  // 1, yet must give "orphaned". The ages 599.9 and 600 sit on both sides of the limit, which
  // itself counts as quiet.
  const std::pair<TruthProbe, const char*> cases[] = {
      {truth("unreachable", std::nullopt, "done", 1), "orphaned"},
      {truth("reachable", "429", "done", 1), "refused"},
      {truth(std::nullopt, std::nullopt, "done", 1), "parked"},
      {truth(std::nullopt, std::nullopt, "working", 599.9), "writing"},
      {truth(std::nullopt, std::nullopt, "working", 600), "quiet"},
      {truth(std::nullopt, std::nullopt, "working", std::nullopt), "unknown"},
  };
  for (const auto& [t, word] : cases) EXPECT_EQ(row_status(&t), word) << word;
  EXPECT_EQ(row_status(nullptr), "unknown");
}

TEST(TopWorkers, TheTruthHandleOfAWorker) {
  Worker w;
  w.name = "n";
  EXPECT_EQ(truth_handle(w, nullptr), "n");
  w.session = "sess";
  EXPECT_EQ(truth_handle(w, nullptr), "sess");
  RegistryEntry e = reg("row", AgentStatus::Busy, std::nullopt);
  // Once a row is given, the worker's session "sess" is no longer used, even though the row has
  // only its name to offer.
  EXPECT_EQ(truth_handle(w, &e), "row");
  e.short_id = "short";
  EXPECT_EQ(truth_handle(w, &e), "short");
  // An id that is present but empty must be skipped, not returned as an empty handle.
  e.harness_session_id = "";
  EXPECT_EQ(truth_handle(w, &e), "short");
  e.harness_session_id = "hs";
  EXPECT_EQ(truth_handle(w, &e), "hs");
}

TEST(TopWorkers, RowsCarryTheContractKeysInMemoryOrder) {
  // A roster run with its folded registry row, a registry run without memory,
  // two with equal memory, one whose served status differs from its row's.
  std::vector<RegistryEntry> rows;
  auto folded = reg("claude-row", AgentStatus::Idle, std::nullopt);
  folded.harness_session_id = "AbC-session";
  folded.node = "ab-7";
  folded.role_level = 2;
  rows.push_back(folded);
  auto plain = reg("plain", AgentStatus::Busy, 200);
  plain.harness_session_id = "plain-s";
  plain.role_level = 1;
  plain.role_scope = "auth";
  rows.push_back(plain);

  Census c;
  Worker roster;
  roster.name = "AbC";
  roster.harness = "claude";
  roster.substrate = "(foreign)";
  roster.stored_status = "live";
  // The spaces and capitals test the join lookup, whose key below is "abc-session". The truth is
  // still found, because its handle comes from the registry row.
  roster.session = " AbC-session ";
  roster.lead = "1234567";
  roster.pid = 100;
  // This differs from `pid` on purpose. The memory map gives 999 for pid 100, so measuring the
  // wrong process would show up in both the size and the order.
  roster.process_pid = 101;
  roster.source = "claude";
  roster.registry_index = 0;
  c.workers.push_back(roster);
  Worker reg_run;
  reg_run.name = "plain";
  reg_run.harness = "codex";
  reg_run.substrate = "worker";
  reg_run.stored_status = "quiet";
  reg_run.status_basis = "stale-spawning-live-pid";
  reg_run.session = "plain-s";
  reg_run.lead = "";
  reg_run.pid = reg_run.process_pid = 200;
  reg_run.source = "jiv";
  reg_run.registry_index = 1;
  c.workers.push_back(reg_run);
  Worker nopid = reg_run;
  nopid.name = "nopid";
  nopid.pid = nopid.process_pid = std::nullopt;
  // With neither an index nor a session no registry row can be found, which is why progress and
  // role are null for this worker.
  nopid.registry_index = std::nullopt;
  nopid.session = std::nullopt;
  nopid.status_basis = std::nullopt;
  c.workers.push_back(nopid);
  Worker tie = nopid;
  tie.name = "tie";
  // Only `pid` is set and `process_pid` stays empty, so the 80 MB are found through the fallback
  // to `pid`.
  tie.pid = 300;
  c.workers.push_back(tie);

  std::map<std::string, TruthProbe> truth;
  TruthProbe t;
  t.state = "working";
  t.reachability = "reachable";
  t.basis = "transcript";
  t.last_activity_age_s = 12.5;
  truth["AbC-session"] = t;
  const Json join = Json::parse(R"({"abc-session":{"node":"ab-9","pr":42,"pr_basis":"graph","basis":"claim"}})");
  const std::map<std::uint32_t, std::uint64_t> mb = {{101, 50}, {200, 50}, {300, 80}, {100, 999}};

  const Json out = worker_rows(c, rows, truth, false, join, mb);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : out) order.push_back(r["name"]);
  // The sizes are 80, 50, 50 and none. "AbC" precedes "plain" because equal sizes keep census
  // order, and a missing size sorts last as 0.
  EXPECT_EQ(order, (std::vector<std::string>{"tie", "AbC", "plain", "nopid"}));
  const Json& r = out[1];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The comparison covers the order of the keys too, so a key that is added, dropped or moved
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "name", "handle", "harness", "substrate", "lead", "pid", "rss_mb",
                                            "status", "status_age_s", "stored_status", "status_basis", "progress",
                                            "reach", "reach_basis", "node", "node_basis", "pr", "pr_basis", "role"}));
  EXPECT_EQ(r["handle"], "claude-row");
  // Seven characters are below the cut at eight, so the lead is shown whole.
  EXPECT_EQ(r["lead"], "1234567");
  EXPECT_EQ(r["pid"], 101) << "the measured process is shown";
  EXPECT_EQ(r["rss_mb"], 50);
  EXPECT_EQ(r["status"], "writing");
  EXPECT_EQ(r["status_age_s"], 12.5);
  EXPECT_EQ(r["reach"], "reachable");
  EXPECT_EQ(r["node"], "ab-9") << "the join's node wins over the registry's";
  EXPECT_EQ(r["node_basis"], "claim");
  EXPECT_EQ(r["pr"], 42);
  // The row has a level but no scope, and "?" takes the scope's place.
  EXPECT_EQ(r["role"], "L2 ?");
  EXPECT_TRUE(r["progress"].is_string());
  const Json& p = out[2];
  EXPECT_TRUE(p["handle"].is_null()) << "the entry's name is the worker's";
  EXPECT_TRUE(p["lead"].is_null()) << "an empty lead";
  // The truth map has no entry for "plain-s", so the status is unknown even though the stored
  // status is "quiet".
  EXPECT_EQ(p["status"], "unknown");
  EXPECT_EQ(p["status_basis"], "stale-spawning-live-pid");
  EXPECT_EQ(p["role"], "L1 auth");
  EXPECT_TRUE(p["node"].is_null());
  const Json& n = out[3];
  EXPECT_TRUE(n["pid"].is_null());
  EXPECT_TRUE(n["rss_mb"].is_null());
  EXPECT_TRUE(n["progress"].is_null()) << "no entry";
  EXPECT_TRUE(n["role"].is_null());
}
