/*
 * Runs whole reconcile passes over a stored registry and checks what each one leaves behind: the
 * returned result, the rows read back from the store and the journaled events. A typical test
 * stores rows, kills the processes meant to be dead, runs the sweep with quiet_seams (sometimes
 * with one seam replaced) and then reads back. That order matters, because a row needs the pid of
 * its process before the process dies. The remaining tests call the live seams, the sort, the
 * answer builder or the request handler directly.
 */
#include "daemon/reconcile/pass.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/reconcile/handler.h"
#include "daemon/reconcile/testing/reconcile_fixture.h"
#include "fakes/frame_server.h"
#include "home/paths/paths.h"
#include "journal/event_store/query.h"
#include "registry/state/registry_read.h"
#include "registry/state/registry_store.h"

namespace jiv::reconcile {
namespace {

using state::AgentStatus;
using namespace jiv::reconcile::test;

// The running system's seams, with the outside programs and listings kept out.
PassSeams quiet_seams() {
  // Only the four seams set below are replaced. The others, late_bind_write and roster_refresh
  // among them, stay the running system's, so a test that must control one of those overrides it
  // on the returned copy.
  auto s = live_seams();
  s.load_roster = [] { return BgRoster{}; };
  s.rollout_index = [] { return std::optional<RolloutIndex>(); };
  s.codex_session_for_pid = [](uint32_t) { return std::optional<std::string>(); };
  // A successful false, not an error: the probe worked and the session was not reachable.
  s.probes.reachability = [](const state::RegistryEntry&) -> Result<bool, std::string> { return false; };
  return s;
}

// Claims a live Codex thread for every row, so a row that still ends exited or dead got there on
// other evidence.
const CodexThreadProber kHeld = [](const state::RegistryEntry&) { return true; };

// Reads the row back from the store instead of from the pass's result, so assertions see what was
// really written. With duplicate names the first row wins.
state::RegistryEntry stored(const std::string& name) {
  auto reg = daemon::load_registry_asserted(home().registry_json());
  EXPECT_TRUE(reg);
  for (const auto& r : reg->agents)
    if (r.name == name) return r;
  // A function that returns a value cannot use ASSERT, so a missing row marks the test failed and
  // a default row lets it run on.
  ADD_FAILURE() << "no row " << name;
  return {};
}

// The state words the pass judges liveness by, and the titles it writes, come
// from one truth probe of every row's harness session: a live-looking session
// that cannot be reached reads "unreachable", a settled one keeps its state, and
// an answer that is no truth gives no word.
TEST(Pass, StateWordsAreTheTruthProbesFoldedForLiveness) {
  const std::map<std::string, nlohmann::ordered_json> answers = {
      {"s-move", {{"state", "your-move"}, {"reachability", "reachable"}, {"harness_title", "fix the parser"}}},
      {"s-gone", {{"state", "working"}, {"reachability", "unreachable"}, {"basis", "process-gone"}}},
      {"s-done", {{"state", "done"}, {"reachability", "unreachable"}, {"basis", "process-gone"}}},
      {"s-odd", {{"state", "sleeping"}}},
  };
  // The server must be listening on the supervisor socket before the probe runs. The lookup has no
  // default answer, so only the four handles in the table can be served.
  fakes::FrameServer server(paths::AgentsHome::from_env().supervisor_sock(), fakes::FrameServer::Mode::ok,
                            [&](const std::string& handle) { return answers.at(handle); });
  std::vector<state::RegistryEntry> rows;
  for (const char* sid : {"s-move", "", "s-gone", "s-done", "s-odd"}) {
    state::RegistryEntry r;
    r.name = std::string("row-") + sid;
    // The empty entry becomes a row without a session, which must add no handle to the request:
    // five rows, four handles.
    if (*sid) r.harness_session_id = sid;
    rows.push_back(r);
  }
  const auto truths = live_seams().probe_sessions(rows);
  // s-gone and s-done share the same reachability and basis and differ only in state, so "working"
  // folds to "unreachable" while "done" stays. s-odd is absent altogether, not present with an
  // empty word.
  EXPECT_EQ(truths.state_words, (std::map<std::string, std::string>{
                                    {"s-move", "your-move"}, {"s-gone", "unreachable"}, {"s-done", "done"}}));
  EXPECT_EQ(truths.titles, (TitleMap{{"s-move", "fix the parser"}}));
  ASSERT_EQ(server.requests().size(), 1u) << "one probe for every row";
  EXPECT_EQ(server.requests()[0],
            R"({"id":1,"method":"agent.truth","params":{"handles":["s-move","s-gone","s-done","s-odd"]}})");
}

TEST(Pass, DeadStandInsExitAndLiveOnesStayWithTheirEvents) {
  StandIn live, dead;
  store_rows({pane_row("alive", live.pid), pane_row("gone", dead.pid)});
  dead.kill_now();

  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, quiet_seams());
  ASSERT_TRUE(pass) << pass.error();
  // Only the row whose status changed is named, although "alive" is written too and gets its
  // last_reconciled_at stamp.
  EXPECT_EQ(pass->outcome.updated, std::vector<std::string>{"gone"});

  auto gone = stored("gone");
  EXPECT_EQ(gone.status, AgentStatus::Exited);
  EXPECT_EQ(gone.liveness, "dead");
  // Exiting clears the pid, so a later process given the same number cannot be matched to this
  // row.
  EXPECT_FALSE(gone.pid);
  EXPECT_TRUE(gone.exited_at);
  auto alive = stored("alive");
  EXPECT_EQ(alive.status, AgentStatus::Busy);
  EXPECT_EQ(alive.liveness, "alive");
  EXPECT_TRUE(alive.last_reconciled_at);

  auto lifecycle = test::events("row_lifecycle_observed");
  // "alive" goes from busy to busy, and a transition is recorded only when the new status differs
  // from the one before.
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(lifecycle[0].dump(),
            R"({"row":"gone","harness":"codex","harness_session":"gone-0000-4000-8000-000000000000",)"
            R"("from":"busy","to":"exited","cause":"pid_proven"})");
  auto done = test::events("reconcile_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].dump(), R"({"updated":1,"orphans":0,"recovered":0})");
}

// The pass's events wait for its end and are stored then, all at once and in
// the order journaled: a step late in the pass still finds none of them, and
// after it every reader finds all of them.
TEST(Pass, ItsEventsAreStoredTogetherWhenThePassEnds) {
  StandIn live, dead_a, dead_b;
  store_rows({pane_row("alive", live.pid), pane_row("gone-a", dead_a.pid), pane_row("gone-b", dead_b.pid)});
  dead_a.kill_now();
  dead_b.kill_now();
  auto seams = quiet_seams();
  // Stays empty until the replaced roster_refresh runs, so comparing it with 0 also proves that
  // the step was reached during the pass.
  std::optional<std::size_t> seen_in_the_pass;
  seams.roster_refresh = [&](const std::filesystem::path&,
                             const std::vector<std::pair<std::string, std::filesystem::path>>&, const std::string&,
                             const std::function<bool()>&) -> Result<void, roster_progress::BatchError> {
    seen_in_the_pass = test::events("row_lifecycle_observed").size();
    return {};
  };

  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, seams);
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(seen_in_the_pass, std::optional<std::size_t>(0));
  auto rows = event_store::query_events(home().events_jsonl(), event_store::EventQuery::of_types({}));
  ASSERT_TRUE(rows);
  std::vector<std::string> kinds;
  for (const auto& r : *rows) kinds.push_back(r.type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"row_lifecycle_observed", "row_lifecycle_observed", "reconcile_done"}));
  // Consecutive sequence numbers show that nothing else was stored between the pass's events.
  for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].seq, (*rows)[i - 1].seq + 1);
}

TEST(Pass, LivenessTimerAppliesOnlyPidProvenStatus) {
  // One process serves both rows: "gone" keeps its pid, while "lost" starts as a copy of the same
  // kind of row and is stripped of it.
  StandIn dead;
  auto orphan = pane_row("lost", dead.pid);
  // Without pane, pid and start time the row has no process to be judged by, so any verdict on it
  // is inferred from a probe.
  orphan.mux.reset();
  orphan.pid.reset();
  orphan.pid_start_time.reset();
  orphan.short_id = "lost1";  // a worker socket that refuses
  store_rows({pane_row("gone", dead.pid), orphan});
  dead.kill_now();

  auto pass = run_reconcile_sweep(home(), journal(), kHeld, true, quiet_seams());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(stored("gone").status, AgentStatus::Exited);
  auto lost = stored("lost");
  EXPECT_EQ(lost.status, AgentStatus::Busy);  // planned orphaned, but only probe-inferred
  // The timer drops only the status. Liveness and the reconcile stamp are set before the missing
  // status ends the change, so both still reach the row.
  EXPECT_EQ(lost.liveness, "dead");
  EXPECT_TRUE(lost.last_reconciled_at);
  // The one event belongs to "gone"; a dropped status change yields no transition to journal.
  EXPECT_EQ(test::events("row_lifecycle_observed").size(), 1u);
}

TEST(Pass, RowsReconciledLongestAgoComeFirst) {
  std::vector<state::RegistryEntry> rows(5);
  const char* stamps[] = {"2024-05-01T09:30:00Z", nullptr, "2024-01-01T00:00:00Z", nullptr, "2024-01-01T00:00:00Z"};
  for (int i = 0; i < 5; ++i) {
    rows[i].name = "r" + std::to_string(i);
    if (stamps[i]) rows[i].last_reconciled_at = stamps[i];
  }
  std::vector<std::string> order;
  for (const auto& r : sort_for_pass(rows)) order.push_back(r.name);
  // r1 and r3 have no stamp and lead in their original order; r2 and r4 share the January stamp
  // and also keep their order, which needs a stable sort; r0 has the newest stamp and comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"r1", "r3", "r2", "r4", "r0"}));
}

TEST(Pass, EmptyRegistryStillWritesAndReportsZero) {
  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, quiet_seams());
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(reconcile_answer(*pass).dump(),
            R"({"scanned":0,"orphaned":[],"recovered":[],"skipped":[],"errors":[],"updated":[],"orphans":[],)"
            R"("inconsistent":[],"deferred":0})");
  EXPECT_EQ(test::events("reconcile_done").size(), 1u);
  // Nothing was left over, so the deferred count is 0 and no event is journaled for it.
  EXPECT_TRUE(test::events("reconcile_deferred").empty());
}

// Rows stored before their first bind: no session id yet (and no alias that would backfill one).
void clear_sessions(std::initializer_list<const char*> names) {
  // Call this after store_rows, since it edits rows already in the store. A failed ASSERT leaves
  // only this helper, not the test that called it.
  ASSERT_TRUE(state::update_registry(home().registry_json(), [&](state::Registry& r) {
    for (auto& row : r.agents)
      for (const char* n : names)
        if (row.name == n) {
          row.harness_session_id.reset();
          row.codex_session_id.reset();
        }
  }));
}

TEST(Pass, OneRefusedLateBindDoesNotStopThePass) {
  StandIn a, b, dead;
  store_rows({pane_row("a", a.pid), pane_row("b", b.pid), pane_row("gone", dead.pid)});
  clear_sessions({"a", "b"});
  dead.kill_now();
  auto seams = quiet_seams();
  // The front end names, for a, the session the row gone still holds: that bind is refused.
  seams.codex_session_for_pid = [&](uint32_t pid) {
    // "gone" is already dead here but its row still holds the session, because late binds come
    // before rows are checked against their processes. So a's bind collides, while b is offered an
    // id no other row has.
    return std::optional<std::string>(pid == static_cast<uint32_t>(a.pid) ? "gone-0000-4000-8000-000000000000"
                                                                          : "bbbbbbbb-0000-4000-8000-000000000000");
  };
  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, seams);
  ASSERT_TRUE(pass) << pass.error();
  ASSERT_EQ(pass->late_bind_failures.size(), 1u);
  EXPECT_EQ(pass->late_bind_failures[0].first, "a");
  EXPECT_TRUE(pass->late_bind_failures[0].second.starts_with("late-bind registry write failed for a: "));
  EXPECT_EQ(test::events("agent_late_bind_failed").size(), 1u);
  // b is bound although a was refused before the pass finished, and the dead row below is still
  // planned and written.
  EXPECT_EQ(stored("b").harness_session_id, "bbbbbbbb-0000-4000-8000-000000000000");
  EXPECT_EQ(stored("gone").status, AgentStatus::Exited);
  EXPECT_EQ(test::events("reconcile_done").size(), 1u);
}

TEST(Pass, FirstLateBindJournalsTheSessionWithoutAPredecessor) {
  StandIn live;
  auto pane = pane_row("cx", live.pid);
  store_rows({pane});
  clear_sessions({"cx"});
  auto seams = quiet_seams();
  std::vector<uint32_t> asked;
  seams.codex_session_for_pid = [&](uint32_t pid) {
    asked.push_back(pid);
    return std::optional<std::string>("11111111-2222-4333-8444-555555555555");
  };
  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, seams);
  ASSERT_TRUE(pass) << pass.error();
  // The front end is asked exactly once, with the pid stored in the row.
  EXPECT_EQ(asked, std::vector<uint32_t>{static_cast<uint32_t>(live.pid)});
  EXPECT_EQ(stored("cx").harness_session_id, "11111111-2222-4333-8444-555555555555");
  // The rows the pass planned over are read after the bind, not before it.
  ASSERT_EQ(pass->rows.size(), 1u);
  EXPECT_EQ(pass->rows[0].harness_session_id, "11111111-2222-4333-8444-555555555555");
  auto bound = test::events("agent_late_bind");
  ASSERT_EQ(bound.size(), 1u);
  // The row had no earlier session, so both fields are left out of the event instead of being
  // written as null.
  EXPECT_FALSE(bound[0].contains("predecessor_session_id"));
  EXPECT_FALSE(bound[0].contains("transition"));

  // The timer's passes start no child at all.
  asked.clear();
  ASSERT_TRUE(run_reconcile_sweep(home(), journal(), kHeld, true, seams));
  EXPECT_TRUE(asked.empty());
}

TEST(Pass, HungFrontEndIsKilledAtItsBound) {
  auto dir = testing::tree() / "fakejiv";
  auto pidfile = dir / "pid";
  // The shell writes its own pid and then exec replaces it with sleep, which keeps that pid, so
  // the file names the very process that hangs.
  testing::write_file(dir / "jiv", "#!/bin/sh\necho $$ > " + pidfile.string() + "\nexec sleep 600\n");
  std::filesystem::permissions(dir / "jiv", std::filesystem::perms::owner_all);
  testing::EnvScope env("JIV_BIN", (dir / "jiv").string());
  EXPECT_FALSE(live_seams().codex_session_for_pid(12345));
  auto child = std::stoi(testing::read_file(pidfile));
  // Checked straight after the call with no wait, so the seam must have ended its child before it
  // returned.
  EXPECT_TRUE(process_proof::pid_confirmed_dead(static_cast<uint32_t>(child)));
}

TEST(Pass, RequestAnswerNamesProvidersAndSkippedRows) {
  PassResult pass;
  state::RegistryEntry legacy;
  legacy.name = "old";
  legacy.harness = "";
  // With an empty harness the answer's provider comes from legacy_provider; "bare" has neither and
  // is reported with an empty provider.
  legacy.legacy_provider = "claude";
  state::RegistryEntry bare;
  bare.name = "bare";
  for (const char* n : {"a", "b", "c"}) {
    state::RegistryEntry r;
    r.name = n;
    r.harness = "grok";
    pass.rows.push_back(r);
  }
  pass.rows.insert(pass.rows.begin(), {legacy, bare});
  pass.registry.agents = pass.rows;
  pass.outcome.orphans = {"old"};
  pass.outcome.recovered = {"bare"};
  pass.outcome.updated = {"old", "bare"};
  pass.outcome.inconsistent = {{"a", "unknown provider; cannot probe reachability"}};
  pass.outcome.remaining_count = 2;
  // Skipped holds the rows that are neither updated nor inconsistent: of five scanned, "old" and
  // "bare" were updated and "a" is an error, which leaves "b" and "c". The remaining count of 2
  // appears as deferred.
  EXPECT_EQ(reconcile_answer(pass).dump(),
            R"({"scanned":5,"orphaned":[{"name":"old","provider":"claude"}],)"
            R"("recovered":[{"name":"bare","provider":""}],)"
            R"("skipped":[{"name":"b","provider":"grok"},{"name":"c","provider":"grok"}],)"
            R"("errors":[{"name":"a","reason":"unknown provider; cannot probe reachability"}],)"
            R"("updated":["old","bare"],"orphans":["old"],"inconsistent":["a"],"deferred":2})");
}

TEST(Pass, UnreadableRegistryIsAnInternalErrorAnswer) {
  // A truncated store file is refused.
  auto db = registry_read::database_path(home().registry_json());
  ASSERT_TRUE(db);
  testing::write_file(*db, "SQLite format 3");
  daemon::Ctx ctx{std::nullopt, home(), journal(), {}, std::nullopt, {}, nullptr};
  // Goes through the request handler instead of the sweep, because the sweep returns only a text
  // and the error code is part of the handler's response.
  auto resp = handle_reconcile_with(ctx, protocol::Request{7, "agent.reconcile", {}}, quiet_seams());
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.error->code, protocol::ErrorCode::internal);
  EXPECT_TRUE(resp.error->text.starts_with("registry read failed: ")) << resp.error->text;
}

}  // namespace
}  // namespace jiv::reconcile

namespace jiv::reconcile {
namespace {

TEST(Pass, RefusedChangeWriteJournalsTheErrorAndNothingAfter) {
  StandIn dead;
  store_rows({test::pane_row("gone", dead.pid)});
  dead.kill_now();
  // A newer writer raised the level this build may write at; reading still works.
  {
    // The inner block ends this writer before the pass opens its own write transaction on the same
    // registry.
    auto w = registry_store::begin(home().registry_json());
    ASSERT_TRUE(w);
    auto doc = w->document();
    doc["min_writer_version"] = 999;
    ASSERT_TRUE(std::move(*w).commit(doc));
  }
  auto pass = run_reconcile_sweep(home(), journal(), kHeld, false, quiet_seams());
  ASSERT_FALSE(pass);
  // The count is of planned changes, here the one exit of "gone", none of which was stored.
  EXPECT_TRUE(pass.error().starts_with("reconcile computed 1 change(s) but the registry write failed: "))
      << pass.error();
  EXPECT_EQ(test::events("reconcile_error").size(), 1u);
  EXPECT_TRUE(test::events("reconcile_done").empty());
  // Transitions are journaled only after the registry write succeeds, so a refused write leaves no
  // event claiming a change that the store does not hold.
  EXPECT_TRUE(test::events("row_lifecycle_observed").empty());
}

}  // namespace
}  // namespace jiv::reconcile
