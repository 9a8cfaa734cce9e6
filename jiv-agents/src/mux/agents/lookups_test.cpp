/*
 * Exercises the lookups that lead from a pane to its member context, worker record, agent id,
 * orphan state and done badge, plus the receipt check behind the release text of a reaped worker.
 * Small builders make rows and members, and a `Fixture` turns them into the `Tables` that most
 * lookups read. Larger tests list their cases in a table and name the failing case in the message.
 * The receipt tests write files below the test tree and set file times, since a reap is proved by
 * comparing a transcript's last write with the marker's timestamp.
 */
#include "mux/agents/lookups.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/agents/pane_identity.h"

namespace jiv::mux_agents::lookups {
namespace {

using agents_view::Liveness;
using agents_view::RegistryAgent;
using members::StoredMember;

// The default session is the one `Fixture::tables()` serves, so a row given just a pane number
// points at this server. Without a pane the row has no mux reference and can be matched by name or
// session alone.
RegistryAgent row(std::string name, std::optional<uint64_t> pane = {}, std::string session = "t1") {
  RegistryAgent r;
  r.name = std::move(name);
  if (pane) r.mux = agents_view::MuxBinding{std::move(session), *pane};
  return r;
}

// Overwrites both ids and the liveness together: passing `{}` for an id clears it rather than
// leaving it as it was.
RegistryAgent with(RegistryAgent r, std::optional<std::string> jiv_id, std::optional<std::string> harness_session,
                   Liveness liveness = Liveness::Unmeasured) {
  r.jiv_id = std::move(jiv_id);
  r.harness_session_id = std::move(harness_session);
  r.liveness = liveness;
  return r;
}

// Harness and session stay unset, so nothing but the worker name and the optional pane identifies
// the member.
StoredMember worker_member(std::string worker, std::optional<uint64_t> pane = {}) {
  StoredMember m;
  m.worker = std::move(worker);
  m.pane_id = pane;
  return m;
}

PanePlace place(uint64_t squad = 1) { return PanePlace{squad, std::string("ws"), "key", {"/r"}, std::string("tab")}; }

// A server of panes 1-9 in session "t1".
struct Fixture {
  members::MemberState state;
  std::vector<RegistryAgent> rows;
  // The tables point into this fixture instead of copying it, so the fixture must outlive them,
  // and later changes to its state or rows show through. The detached and held pane tables stay
  // null and `seat_id` stays empty, which leaves those sources out of the answers.
  Tables tables() const {
    Tables t;
    t.session = "t1";
    t.members = &state;
    t.panes.has_pane = [](uint64_t p) { return p >= 1 && p <= 9; };
    t.rows = &rows;
    return t;
  }
};

TEST(MemberCtx, OnlyAnAttachedPaneOfAMemberedLiveWorkspace) {
  Fixture f;
  f.state.attach_panes = {{"0a0a0a0a", 4}};
  // An empty list is enough: what counts is that workspace 1 has an entry, not that the entry
  // holds this pane's member. That is why workspace 2 gets no answer below.
  f.state.squad_members[1] = {};
  EXPECT_EQ(member_ctx(f.state, 4, place()), (MemberContext{1, "ws", "key", {"/r"}, "0a0a0a0a"}));
  PanePlace unnamed = place();
  unnamed.squad_name.reset();
  EXPECT_EQ(member_ctx(f.state, 4, unnamed)->squad_name, "");
  EXPECT_FALSE(member_ctx(f.state, 5, place())) << "no attach id maps to the pane";
  EXPECT_FALSE(member_ctx(f.state, 4, std::nullopt)) << "the pane is in no workspace";
  EXPECT_FALSE(member_ctx(f.state, 4, place(2))) << "the workspace has no member list";
}

TEST(WorkerMemberContext, TheFirstMemberOfTheWorkerElseTheRowThatPointsAtThePane) {
  Fixture f;
  // The worker's first member stands for pane 5, a later one for pane 6.
  f.state.squad_members[1] = {worker_member("w", 5), worker_member("w", 6)};
  // Both rows carry the worker's name; they differ in pane and session, so just the first can
  // answer, and for pane 6 alone.
  f.rows = {with(row("w", 6), std::nullopt, "s6"), row("w", 7, "other")};
  f.rows[0].harness = "codex";
  const auto t = f.tables();
  const auto member = worker_member_context(t, 5, place(), std::string("w"));
  ASSERT_TRUE(member);
  EXPECT_EQ(member->worker, "w");
  EXPECT_EQ(member->squad_key, "key");
  // The row of the same worker has harness "codex", so a missing harness shows that the record
  // came from the member and not from the row.
  EXPECT_FALSE(member->harness);
  // Pane 6: the member path fails on the first member, so the row gives the record.
  const auto by_row = worker_member_context(t, 6, place(), std::string("w"));
  ASSERT_TRUE(by_row);
  EXPECT_EQ(by_row->harness, "codex");
  EXPECT_EQ(by_row->harness_session_id, "s6");
  EXPECT_EQ(by_row->tab_name, "tab");
  EXPECT_FALSE(worker_member_context(t, 7, place(), std::string("w"))) << "the row names another session";
  EXPECT_FALSE(worker_member_context(t, 5, place(), std::nullopt)) << "the pane carries no worker";
  // A member names pane 5, yet without a workspace to look in there is no answer.
  EXPECT_FALSE(worker_member_context(t, 5, std::nullopt, std::string("w")));
}

TEST(JivIdForPane, OneIdOrNone) {
  struct Case {
    const char* what;
    std::vector<RegistryAgent> rows;
    std::map<std::pair<std::string, std::string>, uint64_t> sessions;
    std::optional<std::string> id;
  };
  // All cases ask for pane 3 of session "t1". Ids are compared by value: two rows that both say j1
  // give j1, while j1 and j2 give none. A bound session is first turned into the jiv id of a row
  // that names it, so s9 becomes j9; that row has no harness, so the session id alone makes the
  // match.
  const std::vector<Case> cases = {
      {"the jiv id first", {with(row("a", 3), "j1", "s1")}, {}, "j1"},
      {"else the session", {with(row("a", 3), std::nullopt, "s1")}, {}, "s1"},
      {"two rows with different ids", {with(row("a", 3), "j1", {}), with(row("b", 3), "j2", {})}, {}, std::nullopt},
      {"two rows with one id", {with(row("a", 3), "j1", {}), with(row("b", 3), "j1", {})}, {}, "j1"},
      {"a row of another session", {with(row("a", 3, "t2"), "j1", {})}, {}, std::nullopt},
      {"no rows: the bound session", {}, {{{"codex", "s9"}, 3}}, "s9"},
      {"a bound session a row names gives its jiv id", {with(row("a"), "j9", "s9")}, {{{"codex", "s9"}, 3}}, "j9"},
      {"a bound session no row names", {with(row("a"), "j1", "s1")}, {{{"codex", "s9"}, 3}}, "s9"},
      {"a row and a bound session that disagree", {with(row("a", 3), "j1", {})}, {{{"codex", "s9"}, 3}},
       std::nullopt},
      {"a session bound to another pane", {}, {{{"codex", "s9"}, 4}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.session_panes = c.sessions;
    EXPECT_EQ(jiv_id_for_pane(f.tables(), 3, c.rows), c.id) << c.what;
  }
}

// A reap receipt naming one transcript last written at `written`.
void write_receipt(const std::filesystem::path& dir, const std::string& transcript, time_t written) {
  testing::write_file(transcript, "{}\n");
  // Sets access and modification time in whole seconds. This has to follow the write above, which
  // would otherwise leave the current time on the file.
  const struct timeval times[2] = {{written, 0}, {written, 0}};
  // A failed assertion leaves this helper only, before the receipt is written; the calling test
  // records the failure and runs on.
  ASSERT_EQ(::utimes(transcript.c_str(), times), 0);
  // The receipt is found by the marker's harness and session, here codex and s1. The number 7 in
  // the list is no path, and the release is still expected, so such entries must be passed over.
  testing::write_file(dir / "codex-s1.json", R"({"native_locator":{"transcripts":[")" + transcript + R"(", 7]}})");
}

TEST(ReapedRelease, OnlyTranscriptsThatStoppedBeforeTheReap) {
  const auto dir = testing::tree() / "reap-receipts";
  const std::string transcript = (testing::tree() / "t.jsonl").string();
  // 2026-01-01T00:00:00Z
  constexpr time_t reap = 1767225600;
  const spawn_journal::ReapedMarker marker{"codex", "s1", "2026-01-01T00:00:00.250Z", "idle"};
  write_receipt(dir, transcript, reap - 5);
  // The release repeats the marker's timestamp as written, fraction included.
  EXPECT_EQ(pane_identity::reaped_release_for(marker, dir), "reaped codex s1 at 2026-01-01T00:00:00.250Z: idle");
  EXPECT_FALSE(pane_identity::reaped_release_for(marker, std::nullopt));
  auto no_session = marker;
  // The receipt of s1 is still on disk, but a marker without a session id cannot claim it.
  no_session.harness_session_id.clear();
  EXPECT_FALSE(pane_identity::reaped_release_for(no_session, dir));
  auto bad_ts = marker;
  bad_ts.ts = "yesterday";
  EXPECT_FALSE(pane_identity::reaped_release_for(bad_ts, dir));
  // The transcript time is now 00:00:00 and the marker says 00:00:00.250. The quarter second gives
  // no leeway: a write in the second of the reap already refuses the release.
  write_receipt(dir, transcript, reap);
  EXPECT_FALSE(pane_identity::reaped_release_for(marker, dir)) << "written at the reap: the session went on";
  // An empty list proves nothing, so it must not pass as "all transcripts stopped in time".
  testing::write_file(dir / "codex-s1.json", R"({"native_locator":{"transcripts":[]}})");
  EXPECT_FALSE(pane_identity::reaped_release_for(marker, dir));
  testing::write_file(dir / "codex-s1.json", R"({"native_locator":{"transcripts":["/no/such/file"]}})");
  EXPECT_FALSE(pane_identity::reaped_release_for(marker, dir)) << "no transcript counted";
  // Unparsable JSON gives no release instead of an error.
  testing::write_file(dir / "codex-s1.json", "{not json");
  EXPECT_FALSE(pane_identity::reaped_release_for(marker, dir));
}

// Orphan answers come from several sources that can contradict each other, so most cases set two
// of them against each other to pin their order.
TEST(OrphanedWorkerForPane, TheFirstStepThatAnswersWins) {
  const auto receipts = testing::tree() / "reap-receipts";
  const std::string transcript = (testing::tree() / "t.jsonl").string();
  write_receipt(receipts, transcript, 1767225600 - 5);
  spawn_journal::SpawnJournal journal;
  journal.reaped["reaped"] = {"codex", "s1", "2026-01-01T00:00:00Z", "idle"};
  // No receipt is written for s2, so this reap stays unproved although its marker looks like the
  // one above.
  journal.reaped["unproved"] = {"codex", "s2", "2026-01-01T00:00:00Z", "idle"};
  squad_store::MemberEvidence evidence;
  evidence.dead_workers = {"gone"};
  evidence.dead_ids = {"dead-member"};
  // Live on the pane but under another name, whereas the next two rows have the worker's name and
  // no pane. This separates the check by pane from the check by name.
  const auto live_here = with(row("x", 3), {}, {}, Liveness::Alive);
  const auto live_gone = with(row("gone"), {}, {}, Liveness::Alive);
  const auto live_reaped = with(row("reaped"), {}, {}, Liveness::Alive);
  const auto dead_here = with(row("x", 3), {}, {}, Liveness::Dead);
  auto named = [](std::string n) { return PaneWorker{std::move(n), false}; };
  struct Case {
    const char* what;
    std::optional<PaneWorker> entry;
    std::vector<RegistryAgent> rows;
    Orphaned answer;
    bool dead_member_on_pane = false;
  };
  // A live row on the pane overrules a refused or dead worker; a dead row does not. A dead worker
  // or dead member is settled before the live row of the same name and before the reap, so
  // "reaped" with a dead member on pane 3 is orphaned without release text. A live row of the name
  // in turn comes before the reap.
  const std::vector<Case> cases = {
      {"a refused worker", PaneWorker{std::nullopt, true}, {dead_here}, {true, std::nullopt}},
      {"a refused worker with a live row on the pane", PaneWorker{std::nullopt, true}, {live_here}, {}},
      {"a journal-fed dead worker, though a live row has its name", named("gone"), {live_gone}, {true, std::nullopt}},
      {"a journal-fed dead worker with a live row on the pane", named("gone"), {live_here}, {}},
      {"a dead member on the pane", named("w"), {}, {true, std::nullopt}, true},
      {"a dead member on the pane of a proved reap", named("reaped"), {}, {true, std::nullopt}, true},
      {"a live row of the worker's name", named("reaped"), {live_reaped}, {}},
      {"a proved reap", named("reaped"), {}, {true, "reaped codex s1 at 2026-01-01T00:00:00Z: idle"}},
      {"a reap without its receipt", named("unproved"), {}, {}},
      {"a worker the journal never reaped", named("other"), {}, {}},
      {"no entry", std::nullopt, {}, {}},
      {"an empty worker name", named(""), {}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Another member on another pane is not this pane's.
    f.state.squad_members[1] = {worker_member("dead-member", c.dead_member_on_pane ? 3 : 4)};
    const auto got = orphaned_worker_for_pane(f.tables(), 3, c.entry, c.rows, evidence, journal, receipts);
    EXPECT_EQ(got.orphaned, c.answer.orphaned) << c.what;
    EXPECT_EQ(got.release, c.answer.release) << c.what;
  }
}

// Of the three spawned names, "a" has a live row and "held" is held, which leaves "old" as the one
// with nothing behind it.
TEST(MemberEvidenceOfTheServer, RowsJournalAndIdentityRemovals) {
  spawn_journal::SpawnJournal journal;
  journal.spawned = {"a", "old", "held"};
  journal.held[{"codex", "s"}] = spawn_journal::HeldWorker{"held", "codex", "s", "/p"};
  journal.identity_removals["renamed"] = "identity";
  const std::vector<RegistryAgent> rows = {with(row("a"), {}, {}, Liveness::Alive)};
  const auto complete = member_evidence(rows, journal, true);
  EXPECT_EQ(complete.dead_workers, (std::set<std::string>{"old", "renamed"}));
  EXPECT_EQ(complete.held_workers, (std::set<std::string>{"held"}));
  EXPECT_EQ(complete.journal_workers, journal.spawned);
  // With incomplete rows a missing row proves nothing, so "old" is no longer dead. "renamed"
  // stays, because its removal comes from the journal and not from a missing row.
  EXPECT_EQ(member_evidence(rows, journal, false).dead_workers, (std::set<std::string>{"renamed"}));
}

TEST(PaneDone, TheFirstLiveRowOfThePaneDecides) {
  auto state = [](RegistryAgent r, std::optional<agents_view::WorkState> s, bool exited = false) {
    r.state = s;
    r.exited = exited;
    return r;
  };
  using agents_view::WorkState;
  struct Case {
    const char* what;
    std::vector<RegistryAgent> rows;
    uint64_t pane;
    bool done;
  };
  // An exited row does not count as the first row, so the row of "b" decides there. Pane 12 lies
  // outside the fixture's 1 to 9 and gives false even though a done row points at it.
  const std::vector<Case> cases = {
      {"done", {state(row("a", 3), WorkState::Done)}, 3, true},
      {"working", {state(row("a", 3), WorkState::Working)}, 3, false},
      {"an exited row is passed over", {state(row("a", 3), WorkState::Done, true), state(row("b", 3), WorkState::Done)},
       3, true},
      {"the first row decides", {state(row("a", 3), WorkState::Working), state(row("b", 3), WorkState::Done)}, 3, false},
      {"another session", {state(row("a", 3, "t2"), WorkState::Done)}, 3, false},
      {"a pane no longer in the table", {state(row("a", 12), WorkState::Done)}, 12, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // `pane_done` takes no row argument; it reads the rows through the tables, so they must be put
    // in the fixture.
    f.rows = c.rows;
    EXPECT_EQ(pane_done(f.tables(), c.pane), c.done) << c.what;
  }
}

}  // namespace
}  // namespace jiv::mux_agents::lookups
