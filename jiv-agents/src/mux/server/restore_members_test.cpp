/*
 * Checks the restore's decisions as tables, with no server and no panes. Small builders make
 * members and registry rows, and one shared set of evidence is handed with them to decide_member,
 * whose Decision is compared field by field. Tests that need other conditions change their own
 * copy of the evidence and derive the row sets again from it. The keeper test passes one list
 * through several calls on purpose, because each adoption marks its entry and so alters what the
 * next call finds. The remaining tests cover the choice of plan targets, the directory fallback
 * and the reading of an env argv.
 */
#include "mux/server/restore_members.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::mux_server::restore_members {
namespace {

using agents_view::Liveness;
using agents_view::RegistryAgent;
using squad_store::StoredMember;
using Kind = Decision::Kind;

// Leaves the worker unset, which sends the member through the rule for plain members.
StoredMember plain(std::string attach, bool tombstone = false, std::optional<std::string> session = {}) {
  StoredMember m;
  m.attach_id = std::move(attach);
  m.tombstone = tombstone;
  m.harness_session_id = std::move(session);
  return m;
}
// Leaves the attach id empty, so the binding key has to come from the worker's name or its
// session.
StoredMember worker(std::string name, std::optional<std::string> harness = {}, std::optional<std::string> session = {}) {
  StoredMember m;
  m.worker = std::move(name);
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  return m;
}
// Liveness defaults to Unmeasured, so a row counts as dead only where a test says so.
RegistryAgent row(std::string name, std::optional<std::string> attach, bool exited = false,
                  std::optional<std::string> harness = {}, std::optional<std::string> session = {},
                  Liveness live = Liveness::Unmeasured) {
  RegistryAgent r;
  r.name = std::move(name);
  r.attach_id = std::move(attach);
  r.exited = exited;
  r.harness = std::move(harness);
  r.harness_session_id = std::move(session);
  r.liveness = live;
  return r;
}

// Each id stands for one condition: att-live is live, att-exited has an exited row, att-stale is
// listed as stale, and att-quiet has a sound row but is not live. The workers differ in the same
// way by name, receipt and rows.
Evidence evidence() {
  Evidence e;
  e.rows = std::vector<RegistryAgent>{row("a", "att-live"), row("b", "att-exited", true), row("c", "att-stale"),
                                      row("d", "att-quiet")};
  e.live_attach_ids = {"att-live", "att-stale2"};
  e.stale_attach_ids = {"att-stale"};
  // w-held and w-done are left out, so their cases depend on the receipts below; ghost has neither
  // a name here nor a receipt.
  e.known_worker_names = std::set<std::string>{"known", "w-dead", "w-two"};
  e.held[{"codex", "s-held"}] = {"w-held", "codex", "s-held", "/nowhere"};
  e.held[{"codex", "s-done"}] = {"w-done", "codex", "s-done", "/nowhere"};
  e.done_sessions = {{"codex", "s-done"}};
  // None of these rows has exited, so it is the Dead liveness that lets w-dead be held. Both w-two
  // rows would qualify alone; their number is what makes them ambiguous.
  e.core_rows = {row("w-dead", std::nullopt, false, "codex", "s-dead", Liveness::Dead),
                 row("w-two", std::nullopt, false, "codex", "s-x", Liveness::Dead),
                 row("w-two", std::nullopt, false, "codex", "s-y", Liveness::Dead)};
  e.resume_form = [](const std::string& h) { return h == "codex" || h == "claude"; };
  return e;
}

TEST(RestoreMembers, PlanTargetsAreTheLiveClaudeMembersInStoreOrder) {
  squad_store::StoredSquad a, b;
  // Given a live attach id with a claude row, so that nothing but its being a worker excludes it.
  StoredMember bound_worker = worker("w1");
  bound_worker.attach_id = "att-w";
  // att-2 is stored before att-1 while the rows list them the other way round, so the expected
  // result shows that the order comes from the store.
  a.members = {plain("att-2"), plain("att-tomb", true), bound_worker, plain("att-dead"), plain("")};
  b.members = {plain("att-codex"), plain("att-1"), plain("att-unknown")};
  // att-dead is left out although it has a claude row, and att-unknown is put in although no row
  // has it; each fails on one condition alone.
  const std::set<std::string> live = {"att-1", "att-2", "att-tomb", "att-w", "att-codex", "att-unknown"};
  // att-1 has two claude rows, and the name expected is that of the earlier one.
  const std::vector<RegistryAgent> rows = {
      row("codex-row", "att-codex", false, "codex"), row("first", "att-1", false, "claude"),
      row("second", "att-1", false, "claude"),       row("two", "att-2", false, "claude"),
      row("tomb", "att-tomb", false, "claude"),      row("w", "att-w", false, "claude"),
      row("dead", "att-dead", false, "claude"),      row("bare", "", false, "claude"),
  };
  // Tombstones, workers, dead ids, an empty id, other harnesses and ids no row carries need no plan.
  const std::vector<std::pair<std::string, std::string>> want = {{"att-2", "two"}, {"att-1", "first"}};
  EXPECT_EQ(plan_targets({a, b}, live, rows), want);
  EXPECT_TRUE(plan_targets({a, b}, {}, rows).empty());
}

// Several members satisfy more than one rule, so the table also fixes the order of the rules. A
// tombstone on att-live, for example, is first revived by its unexited row and then attached by
// the live set, giving an attach with the tombstone cleared.
TEST(RestoreMembers, EachMemberIsDecidedByTheFirstRuleThatHolds) {
  struct Case {
    const char* what;
    StoredMember m;
    Kind kind;
    bool tombstoned;
    std::string note;  ///< the reason, else the first notice, else the gone key
  };
  // The two tombstones that are kept have no recorded reason, so their note is empty. The done
  // worker's note is its gone key, which is the binding key built from harness and session, not
  // the bare worker name.
  const Case cases[] = {
      {"tombstone revived and attached", plain("att-live", true), Kind::attach, false,
       "restore: revived att-live - its tombstone stood against a live registry row (reason unrecorded)"},
      {"tombstone no row carries: retired", plain("att-none", true), Kind::retire, false, "att-none"},
      {"tombstone an exited row carries: kept", plain("att-exited", true), Kind::keep, true, ""},
      {"tombstone without ids: kept", plain("", true), Kind::keep, true, ""},
      {"plain, row exited: tombstoned", plain("att-exited"), Kind::keep, true, "registry row exited"},
      {"plain, pid gone: tombstoned", plain("att-stale"), Kind::keep, true, "recorded pid is gone"},
      {"plain, live: attached", plain("att-live"), Kind::attach, false, ""},
      {"plain, alive row but not live: kept", plain("att-quiet"), Kind::keep, false, ""},
      {"worker unknown without receipt: retired", worker("ghost"), Kind::retire, false, "ghost"},
      {"worker known: held by its own session", worker("known", "codex", "s-own"), Kind::hold, false, ""},
      {"worker with receipt: held", worker("w-held", "codex", "s-held"), Kind::hold, false, ""},
      {"worker done: kept, no pane", worker("w-done", "codex", "s-done"), Kind::keep, false, "worker:codex:s-done"},
      {"worker with one dead row: held", worker("w-dead"), Kind::hold, false, ""},
      {"worker with two rows and no session: refused", worker("w-two"), Kind::refuse, false, "session id is missing"},
      {"worker with two rows and a held session: held", worker("w-two", std::nullopt, "s-held"), Kind::hold, false,
       "restore: w-two is ambiguous; resume by exact session id"},
      {"worker known without harness: refused", worker("known"), Kind::refuse, false, "session id is missing"},
  };
  const Evidence e = evidence();
  const RowSets sets = row_sets(e);
  for (const auto& c : cases) {
    // A new empty list for each case, so no worker can be adopted and the later rules are reached.
    std::vector<AdoptedKeeper> keepers;
    // Both callbacks are empty functions; decide_member tests them before calling, so no member
    // counts as in the session.
    const Decision d = decide_member(c.m, e, sets, "/root", {}, keepers, {});
    EXPECT_EQ(d.kind, c.kind) << c.what;
    // The record of a retired member is not written back, so its tombstone flag has no meaning to
    // check.
    if (d.kind != Kind::retire) {
      EXPECT_EQ(d.record.tombstone, c.tombstoned) << c.what;
    }
    // The reason goes first because a refusal can carry a notice too: w-two without a session has
    // the ambiguity notice and the missing session reason, and the table expects the reason.
    std::string note = !d.reason.empty()          ? d.reason
                       : !d.notices.empty()       ? d.notices.front()
                       : d.gone_key ? *d.gone_key : "";
    // Neither the reason, the notices nor the gone key holds why a member was tombstoned; that
    // stands in its record.
    if (c.kind == Kind::keep && c.tombstoned && d.record.tombstone_reason) note = *d.record.tombstone_reason;
    EXPECT_EQ(note, c.note) << c.what;
  }
}

// Missing evidence must not be taken for evidence of absence. Rows and known names are both unset,
// since the first guards plain members and tombstones and the second guards workers.
TEST(RestoreMembers, WithoutTheRegistryNothingIsRetiredOrTombstoned) {
  Evidence e = evidence();
  e.rows.reset();
  e.known_worker_names.reset();
  const RowSets sets = row_sets(e);
  std::vector<AdoptedKeeper> keepers;
  EXPECT_EQ(decide_member(plain("att-none", true), e, sets, "/r", {}, keepers, {}).kind, Kind::keep);
  // With the rows readable this same member is tombstoned as exited; here it is kept as stored.
  EXPECT_EQ(decide_member(plain("att-exited"), e, sets, "/r", {}, keepers, {}).record.tombstone, false);
  EXPECT_NE(decide_member(worker("ghost"), e, sets, "/r", {}, keepers, {}).kind, Kind::retire);
  // A readable registry with no rows retires a tombstone with an attach id.
  e.rows = std::vector<RegistryAgent>{};
  // The sets are derived again because those above were built without rows and would still say
  // that the registry is unreadable.
  EXPECT_EQ(decide_member(plain("att-x", true), e, row_sets(e), "/r", {}, keepers, {}).kind, Kind::retire);
}

// The calls share one keeper list and depend on their order: the second adopts the first pane, and
// the third expects it to be taken.
TEST(RestoreMembers, PanesInTheSessionAndAdoptedKeepersAreBoundOnce) {
  const Evidence e = evidence();
  const RowSets sets = row_sets(e);
  std::vector<AdoptedKeeper> keepers = {
      {{"env", "-u", "HOME", "JIV_AGENT_SELF=w-held", "codex", "resume", "s-held"}, "/", 7, 3, false},
      {{"codex", "resume", "s-x"}, "/", 8, 4, false},
  };
  // True for one name only, so the other workers pass on to the search of the keepers.
  const auto in = [](const StoredMember& m) { return m.worker == std::string("known"); };
  EXPECT_EQ(decide_member(worker("known", "codex", "s1"), e, sets, "/r", in, keepers, {}).kind, Kind::in_session);
  StoredMember held = worker("w-held", "codex", "s-held");
  held.detached = true;
  // No resume reader is given, so the match must come from the name: env_self skips -u HOME and
  // reads w-held from the first argv. The second argv has no env in front and yields no name.
  const Decision first = decide_member(held, e, sets, "/r", in, keepers, {});
  EXPECT_EQ(first.kind, Kind::adopted);
  EXPECT_EQ(first.adopted_pane, 3u);
  EXPECT_TRUE(first.detached);
  EXPECT_TRUE(keepers[0].placed);
  // Claimed once: the same worker again finds no keeper.
  EXPECT_EQ(decide_member(held, e, sets, "/r", in, keepers, {}).kind, Kind::hold);
  // By the session the argv resumes, only for a member recording one.
  const auto target = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    // The second keeper's argv has three words, the last being its session. The first has seven,
    // so it yields nothing.
    return argv.size() == 3 ? std::optional<std::string>(argv[2]) : std::nullopt;
  };
  // Adoption comes before the rows are matched, so the two w-two rows do not matter here.
  EXPECT_EQ(decide_member(worker("w-two", "codex", "s-x"), e, sets, "/r", in, keepers, target).adopted_pane, 4u);
}

// The same worker is done under the Hold policy, so this fixes which of the two counts applies
// when both could.
TEST(RestoreMembers, PolicyIdleCountsAWorkerIdleBeforeDone) {
  Evidence e = evidence();
  e.policy = mux_config::RestorePolicy::Idle;
  std::vector<AdoptedKeeper> keepers;
  const Decision d = decide_member(worker("w-done", "codex", "s-done"), e, row_sets(e), "/r", {}, keepers, {});
  EXPECT_TRUE(d.idle);
  EXPECT_FALSE(d.done);
  EXPECT_EQ(d.kind, Kind::keep);
}

TEST(RestoreMembers, AGoneDirectoryFallsBackToTheRoot) {
  const std::string here = jiv::testing::tree().string();
  EXPECT_EQ(restore_member_cwd(here, "/r"), (std::pair<std::string, std::optional<std::string>>{here, std::nullopt}));
  // The missing path is handed back beside the fallback, which is what lets the restore name it in
  // a notice.
  EXPECT_EQ(restore_member_cwd(here + "/gone", "/r"),
            (std::pair<std::string, std::optional<std::string>>{"/r", here + "/gone"}));
  EXPECT_EQ(restore_member_cwd(std::nullopt, "/r"),
            (std::pair<std::string, std::optional<std::string>>{"/r", std::nullopt}));
  EXPECT_EQ(env_self({"env", "--", "JIV_AGENT_SELF=x", "claude"}), "x");
  // The option -i is skipped as one word and A=1 as another assignment, so y is found. Reading
  // stops at claude, and z, an argument of the command, is never reached.
  EXPECT_EQ(env_self({"env", "-i", "A=1", "JIV_AGENT_SELF=y", "claude", "JIV_AGENT_SELF=z"}), "y");
  // Without env as the first word the assignment is not read at all.
  EXPECT_EQ(env_self({"JIV_AGENT_SELF=x", "claude"}), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_server::restore_members
