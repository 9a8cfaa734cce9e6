/*
 * Feeds hand-built registry rows to the planner through fake probes and checks the planned status,
 * liveness and outcome lists. `world()` supplies the probes and `row()` a row with no handle; a
 * test then adds the pid, pane, short id or session id that is to decide the verdict. The probe
 * answers are keyed on values in the row, so one `world()` serves differing cases. Later tests
 * wrap or replace single probes, call `plan_team_revivals`, or hand ready-made changes to
 * `BgRoster::serve_listing`. The last test swaps in the live reachability probe over a temporary
 * HOME.
 */
#include "daemon/reconcile/plan.h"

#include <gtest/gtest.h>

#include "daemon/reconcile/bg_roster.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/supervisor_roster.h"

namespace jiv::reconcile {
namespace {

using state::AgentStatus;
using state::RegistryEntry;

// A world with one live pid (100), one reused pid (200) and everything else gone.
PlanProbes world() {
  // `open_pr` is not set here and stays an empty `std::function`, which throws
  // `std::bad_function_call` if called. A test that needs it must fill it in.
  PlanProbes p;
  p.pid_answers = [](uint32_t pid) { return pid == 100 || pid == 200 || pid == 300; };
  // Pid reuse shows as a mismatch with the row's recorded start time. A row that recorded
  // 1'000'000'000 matches pid 100, but differs from the 9'000'000'000 read for pid 200.
  p.start_time = [](uint32_t pid) -> std::optional<uint64_t> {
    if (pid == 100) return 1'000'000'000;
    if (pid == 200) return 9'000'000'000;
    return std::nullopt;  // 300: alive, but its start time cannot be read
  };
  // The socket's directory name decides, so a row with short id "up" has an answering worker and
  // one with "down" has none.
  p.worker_answers = [](const std::filesystem::path& s) { return s.parent_path().filename() == "up"; };
  // No harness store here reports a row reachable. A row that comes out reachable owes it to its
  // worker socket, and "mystery" stands for a store that cannot answer.
  p.reachability = [](const RegistryEntry& r) -> Result<bool, std::string> {
    if (r.harness == std::optional<std::string>("mystery"))
      return Err(std::string("unknown provider; cannot probe reachability"));
    return false;
  };
  // `node` is borrowed as a switch: "evidence" turns on the indirect evidence and "thread" the
  // held Codex thread, without any real session behind them.
  p.liveness_full = [](const RegistryEntry& r) { return r.node == std::optional<std::string>("evidence"); };
  p.codex_thread_live = [](const RegistryEntry& r) { return r.node == std::optional<std::string>("thread"); };
  p.file_exists = [](const std::string& path) { return path == "/exists.log"; };
  // The frozen clock equals the default `clock_start` of `PlanInputs`, so no time passes and the
  // budget cannot cut a plan short.
  p.now = [] { return std::chrono::steady_clock::time_point{}; };
  return p;
}

RegistryEntry row(std::string name, std::string harness, AgentStatus status) {
  RegistryEntry r;
  r.name = std::move(name);
  r.harness = std::move(harness);
  r.status = status;
  r.cwd = "/w";
  return r;
}

// An empty `status` or `liveness` is itself an expectation: the plan must leave that field of the
// row alone.
struct Expect {
  std::optional<AgentStatus> status;
  std::optional<std::string> liveness;
  bool pid_proven = false;
};

TEST(Plan, EachRouteJudgesItsRowsByTheirOwnHandle) {
  state::MuxRef mux{"s", {}};
  struct Case {
    const char* what;
    RegistryEntry row;
    Expect want;
  };
  std::vector<Case> cases;
  auto pane = [&](uint32_t pid, std::optional<uint64_t> start) {
    auto r = row("pane", "codex", AgentStatus::Busy);
    r.mux = mux;
    r.pid = pid;
    r.pid_start_time = start;
    return r;
  };
  // Pid 200 answers, but its start time is 9'000'000'000 against the recorded 1'000'000'000, so
  // the row's process is gone and the pid itself proves it.
  cases.push_back({"pid reused", pane(200, 1'000'000'000), {AgentStatus::Exited, "dead", true}});
  cases.push_back({"pid gone", pane(999, std::nullopt), {AgentStatus::Exited, "dead", true}});
  // The recorded 5 has nothing to be compared with. An unreadable start time is not taken as
  // reuse, so the answering pid keeps the row alive.
  cases.push_back({"start time unreadable, pid answers", pane(300, 5), {std::nullopt, "alive"}});
  // The store says unreachable, yet a live pid with a matching start time outweighs that and the
  // status stays.
  cases.push_back({"unreachable pane, pid alive", pane(100, 1'000'000'000), {std::nullopt, "alive"}});
  {
    auto r = row("nopid", "codex", AgentStatus::Busy);
    r.mux = mux;
    // Without a pid nothing proves the exit, so an unreachable pane is orphaned rather than
    // exited, and `pid_proven` stays false.
    cases.push_back({"unreachable pane without pid", r, {AgentStatus::Orphaned, "dead"}});
  }
  {
    auto r = row("inter", "claude", AgentStatus::Busy);
    r.host_mode = "interactive";
    r.short_id = "down";
    // Liveness and status are judged apart: the row is marked dead while its Busy status is kept.
    cases.push_back({"interactive never orphaned on reachability", r, {std::nullopt, "dead"}});
  }
  {
    auto r = row("back", "grok", AgentStatus::Orphaned);
    r.short_id = "up";
    // The store answers false for grok, so the recovery rests on the worker socket alone.
    cases.push_back({"reachable orphan without pid recovers", r, {AgentStatus::Live, "alive"}});
  }
  {
    auto r = row("odd", "mystery", AgentStatus::Busy);
    r.short_id = "down";
    cases.push_back({"no provider", r, {std::nullopt, "unmeasured"}});
  }
  {
    auto r = row("cx", "codex", AgentStatus::Busy);
    // The comma expression sets `node` before the row is copied into the case. Evidence makes the
    // liveness "alive" but does not hold back the exit of a Codex row that has no handle.
    cases.push_back(
        {"route C codex exits even with evidence", (r.node = "evidence", r), {AgentStatus::Exited, "alive"}});
  }
  {
    auto r = row("th", "codex", AgentStatus::Busy);
    r.host_mode = "interactive";
    r.node = "thread";
    r.pid = 999;
    // The held thread is stronger than the pid: 999 does not answer, and the row is still alive
    // with its status untouched.
    cases.push_back({"held thread keeps status though pid gone", r, {std::nullopt, "alive"}});
  }
  {
    auto r = row("th2", "codex", AgentStatus::Busy);
    r.host_mode = "interactive";
    // `push_back` stores a copy of `r`, so the edits below make new variants without changing the
    // cases already listed.
    cases.push_back({"thread with nothing left exits", r, {AgentStatus::Exited, std::nullopt}});
    r.name = "th3";
    r.log_path = "/exists.log";
    cases.push_back({"thread with a log is orphaned", r, {AgentStatus::Orphaned, std::nullopt}});
    r.name = "th4";
    // The log is cleared so that the rollout file is all that can keep this row from exiting.
    r.log_path.reset();
    // The blanks around the id are deliberate: it must be trimmed to "abc-123" before it can be
    // found in "rollout-2024-abc-123.jsonl".
    r.harness_session_id = " abc-123 ";
    cases.push_back({"thread with a rollout is orphaned", r, {AgentStatus::Orphaned, std::nullopt}});
  }
  {
    auto r = row("gone", "claude", AgentStatus::Exited);
    cases.push_back({"terminal route C row keeps status", r, {std::nullopt, std::nullopt}});
  }

  PlanInputs in;
  in.agents_home = "/h";
  // The bare name "rollout" carries no session id and checks that the lookup copes with such an
  // entry.
  in.rollouts = RolloutIndex{{"rollout-2024-abc-123.jsonl", 1}, {"rollout", 2}};
  for (const auto& c : cases) {
    auto [changes, out] = plan_reconcile({c.row}, in, world());
    // The size is asserted first because the lines below index `changes[0]`.
    ASSERT_EQ(changes.size(), 1u) << c.what;
    EXPECT_EQ(changes[0].status, c.want.status) << c.what;
    EXPECT_EQ(changes[0].liveness, c.want.liveness) << c.what;
    EXPECT_EQ(changes[0].pid_proven, c.want.pid_proven) << c.what;
    // `updated` counts status changes; a row whose liveness alone is planned does not appear in
    // it.
    EXPECT_EQ(out.updated.size(), c.want.status ? 1u : 0u) << c.what;
  }
}

// A row whose own pid settles its exit is judged without asking its worker
// socket or its harness store; a row whose pid still answers is asked once.
TEST(Plan, ARowItsPidProvesGoneIsNotProbedForReachability) {
  state::MuxRef mux{"s", {}};
  struct Case {
    const char* what;
    RegistryEntry row;
    int probes;  // socket connections plus store probes
    std::optional<AgentStatus> status;
  };
  // Each row has both a worker socket and a harness store to ask, so a count of 0 shows that the
  // pid settled the verdict before either was tried.
  auto tracked = [&](const char* name, uint32_t pid, std::optional<uint64_t> start, bool interactive) {
    auto r = row(name, "grok", AgentStatus::Busy);
    r.short_id = "down";
    r.pid = pid;
    r.pid_start_time = start;
    if (interactive)
      r.host_mode = "interactive";
    else
      r.mux = mux;
    return r;
  };
  // In the last case pid 100 matches its start time, so the socket and the store are each asked
  // once, 1 + 1 = 2. Both say no, and the live pid still keeps the status.
  std::vector<Case> cases = {
      {"pane pid gone", tracked("a", 999, std::nullopt, false), 0, AgentStatus::Exited},
      {"pane pid reused", tracked("b", 200, 1'000'000'000, false), 0, AgentStatus::Exited},
      {"interactive pid gone", tracked("c", 999, std::nullopt, true), 0, AgentStatus::Exited},
      {"pane pid alive", tracked("d", 100, 1'000'000'000, false), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    int asked = 0;
    PlanProbes p = world();
    // The original probe is copied out before being replaced. A wrapper that called
    // `p.worker_answers` itself would recurse without end.
    auto worker = p.worker_answers;
    p.worker_answers = [&asked, worker](const std::filesystem::path& s) { return ++asked, worker(s); };
    auto reach = p.reachability;
    p.reachability = [&asked, reach](const RegistryEntry& r) { return ++asked, reach(r); };
    PlanInputs in;
    auto [changes, out] = plan_reconcile({c.row}, in, p);
    ASSERT_EQ(changes.size(), 1u) << c.what;
    EXPECT_EQ(changes[0].status, c.status) << c.what;
    // In these cases a planned exit comes from the pid and from nothing else, so the flag must be
    // set exactly when a status is.
    EXPECT_EQ(changes[0].pid_proven, c.status.has_value()) << c.what;
    EXPECT_EQ(asked, c.probes) << c.what;
  }
}

TEST(Plan, OutcomeListsOrphansRecoveriesAndProbeErrors) {
  auto orphan = row("back", "grok", AgentStatus::Orphaned);
  orphan.short_id = "up";
  auto lost = row("lost", "grok", AgentStatus::Busy);
  lost.short_id = "down";
  auto odd = row("odd", "mystery", AgentStatus::Busy);
  odd.short_id = "down";
  PlanInputs in;
  auto [changes, out] = plan_reconcile({orphan, lost, odd}, in, world());
  EXPECT_EQ(out.recovered, std::vector<std::string>{"back"});
  EXPECT_EQ(out.orphans, std::vector<std::string>{"lost"});
  // Both status changes are listed in row order. "odd" is missing because a probe error plans no
  // status and goes to `inconsistent` with its reason.
  EXPECT_EQ(out.updated, (std::vector<std::string>{"back", "lost"}));
  ASSERT_EQ(out.inconsistent.size(), 1u);
  EXPECT_EQ(out.inconsistent[0].first, "odd");
  EXPECT_EQ(out.inconsistent[0].second, "unknown provider; cannot probe reachability");
}

TEST(Plan, ClaudeRowsWithNothingToProbeFollowTheRoster) {
  auto roster = claude_roster::ClaudeRoster::parse(
      R"({"proto":1,"workers":{"k":{"sessionId":"aaaaaaaa-1111-2222-3333-444444444444","pid":100}}})");
  ASSERT_TRUE(roster) << roster.error().message();
  auto listed = row("listed", "claude", AgentStatus::Busy);
  listed.harness_session_id = "aaaaaaaa-1111-2222-3333-444444444444";
  auto unlisted = row("unlisted", "claude", AgentStatus::Busy);
  unlisted.harness_session_id = "bbbbbbbb-1111-2222-3333-444444444444";
  PlanInputs in;
  // `in` borrows the roster through a raw pointer, so the parsed roster must outlive the calls
  // that use it.
  in.roster = &*roster;
  in.roster_loaded = true;
  auto [changes, out] = plan_reconcile({listed, unlisted}, in, world());
  // A roster entry shows that the session is still known but does not measure it, hence orphaned
  // and "unmeasured". A session missing from a loaded roster counts as gone.
  EXPECT_EQ(changes[0].status, AgentStatus::Orphaned);
  EXPECT_EQ(changes[0].liveness, "unmeasured");
  EXPECT_EQ(changes[1].status, AgentStatus::Exited);
  EXPECT_EQ(changes[1].liveness, "dead");
  EXPECT_EQ(out.orphans, std::vector<std::string>{"listed"});

  // Without a loaded roster, absence from it means nothing, so neither row may change status.
  in.roster = nullptr;
  in.roster_loaded = false;
  auto [unloaded, _] = plan_reconcile({listed, unlisted}, in, world());
  EXPECT_FALSE(unloaded[0].status);
  EXPECT_FALSE(unloaded[1].status);
}

TEST(Plan, TimeBudgetDefersTheRestAndAnEmptyListPlansNothing) {
  std::vector<RegistryEntry> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(row("r" + std::to_string(i), "grok", AgentStatus::Exited));
  auto p = world();
  int calls = 0;
  // The clock moves 2 s per reading: rows 0, 1 and 2 fit in the 4 s budget.
  p.now = [&calls] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(2 * calls++); };
  PlanInputs in;
  auto [changes, out] = plan_reconcile(rows, in, p);
  // Deferred rows get no change at all and are counted instead: 6 rows less 3 planned leaves 3.
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(out.remaining_count, 3u);

  auto [none, empty] = plan_reconcile({}, in, world());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(empty.remaining_count, 0u);
}

TEST(Plan, ExitedTeamRowRevivesOnlyWhenItsRosterWorkerRuns) {
  // The worker's pid is that of the test process, which is certain to be running while the test
  // does.
  std::string roster_text = R"({"proto":1,"workers":{"k":{"sessionId":"aaaaaaaa-1111-2222-3333-444444444444","pid":)" +
                            std::to_string(::getpid()) + "}}}";
  auto roster = claude_roster::ClaudeRoster::parse(roster_text);
  ASSERT_TRUE(roster) << roster.error().message();
  auto lead = row("lead", "claude", AgentStatus::Exited);
  lead.role_scope = "team";
  lead.harness_session_id = "aaaaaaaa-1111-2222-3333-444444444444";
  lead.node = "evidence";
  // Each copy of `lead` drops one condition, the evidence or the team scope, so the failure to
  // revive can be traced to it.
  auto quiet = lead;
  quiet.name = "quiet";
  quiet.node.reset();  // no evidence that the session runs
  auto loner = lead;
  loner.name = "loner";
  loner.role_scope.reset();
  PlanInputs in;
  in.roster = &*roster;
  in.roster_loaded = true;
  auto [changes, names] = plan_team_revivals({lead, quiet, loner}, in, world());
  ASSERT_EQ(names, std::vector<std::string>{"lead"});
  EXPECT_TRUE(changes[0].revival);
  EXPECT_EQ(changes[0].status, AgentStatus::Live);
  // The roster pointer is still set here; `roster_loaded` being false is enough to stop the
  // revival.
  in.roster_loaded = false;
  EXPECT_TRUE(plan_team_revivals({lead}, in, world()).second.empty());
}

TEST(BgRosterView, VendorWordSettlesOnlyBackgroundClaudeRowsWithoutEvidence) {
  BgRoster view;
  // The eight-character ids match the start of the session ids built below. "running" and
  // "stopped" give a verdict, while "paused" is a word that gives none.
  view.snapshot.rows = {claude_roster::ClaudeAgentRow::make("aaaaaaaa", "running"),
                        claude_roster::ClaudeAgentRow::make("bbbbbbbb", "stopped"),
                        claude_roster::ClaudeAgentRow::make("cccccccc", "paused")};
  auto bg = [](std::string name, std::string sid) {
    auto r = row(std::move(name), "", AgentStatus::Busy);
    // With `harness` cleared the row is known as Claude through `legacy_provider` alone, which the
    // listing must accept too.
    r.harness.reset();
    r.legacy_provider = "claude";
    r.harness_session_id = sid + "-1111-2222-3333-444444444444";
    return r;
  };
  auto running = bg("running", "aaaaaaaa");
  auto stopped = bg("stopped", "bbbbbbbb");
  auto paused = bg("paused", "cccccccc");
  auto exited = bg("exited", "aaaaaaaa");
  exited.status = AgentStatus::Exited;
  auto withpid = bg("withpid", "bbbbbbbb");
  // The listing says "stopped" for this session, but a row with a pid has a handle of its own, so
  // the vendor's word must not settle it.
  withpid.pid = 100;
  auto twin1 = bg("t1", "bbbbbbbb");
  twin1.aliases = {"twin"};
  auto twin2 = bg("t2", "bbbbbbbb");
  twin2.aliases = {"twin"};
  // A row answers to its name, its aliases and its short id; it is one row however many of them match.
  auto self = bg("self", "aaaaaaaa");
  self.aliases = {"self"};
  self.short_id = "self";
  // A name that is one row's name and another's short id names no row.
  auto named = bg("t9", "aaaaaaaa");
  auto shorted = bg("other", "aaaaaaaa");
  shorted.short_id = "t9";
  std::vector<RegistryEntry> rows{running, stopped, paused, exited, withpid, twin1, twin2, self, named, shorted};
  auto make = [](std::vector<std::string> names) {
    std::vector<ReconcileChange> out;
    for (auto& n : names) {
      ReconcileChange c;
      c.name = n;
      c.liveness = "unmeasured";
      out.push_back(c);
    }
    return out;
  };
  // The names are looked up among the rows, and "twin" is an alias rather than a name. "exited"
  // appears twice: index 3 is an ordinary change and index 6 becomes the revival.
  auto changes = make({"running", "stopped", "paused", "exited", "withpid", "twin", "exited", "self", "t9"});
  // A revival is judged by its live roster worker, not by the exited row it revives.
  changes[6].revival = true;
  changes[6].liveness = "alive";
  view.serve_listing(rows, changes);
  EXPECT_EQ(changes[6].liveness, "alive");
  EXPECT_EQ(changes[0].liveness, "alive");
  EXPECT_EQ(changes[1].liveness, "dead");
  EXPECT_EQ(changes[2].liveness, "unmeasured");
  EXPECT_EQ(changes[3].liveness, "dead");  // terminal whatever the listing says
  EXPECT_EQ(changes[4].liveness, "unmeasured");
  EXPECT_EQ(changes[5].liveness, "unmeasured");  // two rows answer to the alias
  EXPECT_EQ(changes[7].liveness, "alive");
  // Both candidates have a running session, so the verdict is withheld because the name is
  // ambiguous, not because the listing is silent.
  EXPECT_EQ(changes[8].liveness, "unmeasured");

  // One warning and no word is trusted in this pass.
  view.snapshot.warnings = {"account b unreadable"};
  auto again = make({"running", "stopped"});
  view.serve_listing(rows, again);
  EXPECT_EQ(again[0].liveness, "unmeasured");
  EXPECT_EQ(again[1].liveness, "unmeasured");
}

}  // namespace
}  // namespace jiv::reconcile

namespace jiv::reconcile {
namespace {

// The sweep's own reachability probe asks the harness's store, so a row it can
// judge is recorded reachable or gone, and only a store that cannot say leaves it unmeasured.
TEST(Plan, TheLiveReachabilityProbeReadsTheHarnessStore) {
  const auto home = jiv::testing::tree() / "user";
  // The live probe finds the Codex store under HOME, so this points it at files the test controls.
  jiv::testing::EnvScope env("HOME", home.string());
  PlanProbes p = world();
  p.reachability = live_probes().reachability;
  auto codex_row = [](std::string name, std::string sid) {
    auto r = row(std::move(name), "codex", AgentStatus::Busy);
    // The worker socket does not answer for "down", which leaves the verdict to the store.
    r.short_id = "down";
    r.harness_session_id = std::move(sid);
    return r;
  };
  PlanInputs in;
  {
    auto [changes, out] = plan_reconcile({codex_row("c0", "019a-live")}, in, p);
    // With no index file yet, a missing session cannot be told from a fresh install, so the probe
    // reports an error and the row is not declared dead.
    ASSERT_EQ(out.inconsistent.size(), 1u);
    EXPECT_EQ(out.inconsistent[0].second,
              "session index absent (fresh install?): " + (home / ".codex" / "session_index.jsonl").string());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].liveness, std::optional<std::string>("unmeasured"));
  }
  jiv::testing::write_file(home / ".codex" / "session_index.jsonl", "{\"id\":\"019a-live\"}\n");
  // The same probe object now has to see the file written since its last call. "019a-live" is in
  // the index and "019a-gone" is not, which separates alive from dead and orphaned.
  auto [changes, out] = plan_reconcile({codex_row("c1", "019a-live"), codex_row("c2", "019a-gone")}, in, p);
  EXPECT_TRUE(out.inconsistent.empty());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].liveness, std::optional<std::string>("alive"));
  EXPECT_EQ(changes[1].liveness, std::optional<std::string>("dead"));
  EXPECT_EQ(out.orphans, std::vector<std::string>{"c2"});
}

}  // namespace
}  // namespace jiv::reconcile
