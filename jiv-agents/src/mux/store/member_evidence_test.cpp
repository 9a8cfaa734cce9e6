/*
 * Checks the evidence from the bottom up: how rows become sets, how the sets give a member's
 * verdict, and how verdicts or live attach ids decide the fate of a workspace. Small builders make
 * rows, members and squads with only the fields a case needs, and tables of cases carry a label
 * that is printed on failure. The verdict and decision tests mostly fill the sets by hand, so they
 * do not depend on the fold. Clock, live paths and origin checks are fixed values, so no test
 * reads the real time or disk.
 */
#include <gtest/gtest.h>

#include "mux/store/member_evidence.h"

namespace jiv::squad_store {
namespace {

using L = EvidenceRow::Liveness;
using V = MemberVerdict;

// With both harness and session the row is folded as a pair; with either left out it goes down the
// ids path. The attach id, jiv id and claude session stay unset until a test adds them.
EvidenceRow row(std::string name, L liveness, std::optional<std::string> harness = {},
                std::optional<std::string> session = {}) {
  EvidenceRow r;
  r.name = std::move(name);
  r.liveness = liveness;
  r.harness = std::move(harness);
  r.harness_session_id = std::move(session);
  return r;
}

// Sets nothing but the worker, so a verdict on this member can rest only on the worker's name.
StoredMember worker(std::string name) {
  StoredMember m;
  m.worker = std::move(name);
  return m;
}

// A live row gives its name as well as its pair, a dead one only its pair, so "x" reaches the live
// ids and "w" does not reach the dead ids.
TEST(MemberEvidence, ARowWithASessionIsJudgedByItsPairAlone) {
  auto e = MemberEvidence::from_sets({}, {});
  e.fold_registry_rows({row("w", L::Dead, "codex", "s1"), row("x", L::Alive, "codex", "s2")}, {}, {}, false);
  EXPECT_EQ(e.dead_pairs, (std::set<MemberEvidence::Pair>{{"codex", "s1"}}));
  EXPECT_EQ(e.live_pairs, (std::set<MemberEvidence::Pair>{{"codex", "s2"}}));
  // The dead row's name and ids stay out of the dead ids, but the name is a dead worker.
  EXPECT_TRUE(e.dead_ids.empty());
  EXPECT_EQ(e.live_ids, (std::set<std::string>{"x"}));
  // "w" gets here because no live row, held name or live id vouches for it; the registry need not
  // be complete for a name it lists as dead.
  EXPECT_EQ(e.dead_workers, (std::set<std::string>{"w"}));
  EXPECT_EQ(e.registry_names, (std::set<std::string>{"w", "x"}));
}

// The dead row yields its name, attach id and jiv id. "s1" is left out because the session id is
// only a substitute for a missing jiv id. The unmeasured row adds its name to the registry names
// and nothing else, so "ffffffff" appears in no set.
TEST(MemberEvidence, ARowWithoutASessionGivesItsIdentifiers) {
  auto r = row("w", L::Dead);
  r.attach_id = "0a1b2c3d";
  r.jiv_id = "j1";
  r.harness_session_id = "s1";  // no harness: the ids path, the jiv id before the session
  auto u = row("u", L::Unmeasured);
  u.attach_id = "ffffffff";
  // "seen" is there before the fold and must survive it, as rows add to the ids without clearing
  // them.
  auto e = MemberEvidence::from_sets({"seen"}, {});
  e.fold_registry_rows({r, u}, {}, {}, false);
  EXPECT_EQ(e.dead_ids, (std::set<std::string>{"w", "0a1b2c3d", "j1"}));
  EXPECT_EQ(e.live_ids, (std::set<std::string>{"seen"}));
  EXPECT_EQ(e.registry_names, (std::set<std::string>{"w", "u"}));
}

// Each case folds into fresh evidence, so a dead worker can come only from that case's rows,
// journal and held names.
TEST(MemberEvidence, DeadWorkersAreOnlyThoseNothingShowsAlive) {
  struct Case {
    const char* what;
    std::vector<EvidenceRow> rows;
    std::set<std::string> journal, held;
    bool complete;
    std::set<std::string> dead_workers;
  };
  // In the whole-registry case "a" is listed and alive, "kept" is held, and only "gone" is neither
  // listed nor held, so it alone is dead. The next case has the same kind of unlisted name, but an
  // incomplete registry leaves it out.
  const std::vector<Case> cases = {
      {"one alive row of the name keeps it", {row("w", L::Alive), row("w", L::Dead)}, {}, {}, false, {}},
      {"a held name is kept", {row("w", L::Dead, "codex", "s")}, {}, {"w"}, false, {}},
      {"a dead row alone", {row("w", L::Dead, "codex", "s")}, {}, {}, false, {"w"}},
      {"a whole registry proves a journal worker gone", {row("a", L::Alive)}, {"a", "gone", "kept"}, {"kept"}, true,
       {"gone"}},
      {"an incomplete registry proves nothing", {row("a", L::Alive)}, {"gone"}, {}, false, {}},
      {"a listed but unmeasured journal worker stays", {row("u", L::Unmeasured)}, {"u"}, {}, true, {}},
  };
  for (const auto& c : cases) {
    auto e = MemberEvidence::from_sets({}, {});
    e.fold_registry_rows(c.rows, c.journal, c.held, c.complete);
    EXPECT_EQ(e.dead_workers, c.dead_workers) << c.what;
    EXPECT_EQ(e.journal_workers, c.journal) << c.what;
    EXPECT_EQ(e.held_workers, c.held) << c.what;
    EXPECT_EQ(e.registry_complete, c.complete) << c.what;
  }
}

// The sets are filled directly, one name per rule, so each expected verdict points to the rule
// that gave it: "dead-w" is dead by id, "gone" as a dead worker, "retired" as retire eligible.
TEST(MemberEvidence, VerdictsFollowTheFirstRuleThatApplies) {
  MemberEvidence e = MemberEvidence::from_sets({"live-w", "aaaaaaaa"}, {"dead-w", "dddddddd"});
  e.live_pairs = {{"codex", "s-live"}};
  e.dead_pairs = {{"codex", "s-dead"}};
  e.dead_workers = {"gone"};
  e.retire_eligible = {"retired"};
  e.held_workers = {"held"};
  // The worker is live on purpose: if the verdict fell through to the names, the dead and unknown
  // session cases would come out live.
  auto session = [](std::optional<std::string> harness, std::string s, bool tomb = false) {
    StoredMember m = worker("live-w");  // the worker does not count once a session is known
    m.harness = std::move(harness);
    m.harness_session_id = std::move(s);
    m.tombstone = tomb;
    return m;
  };
  auto attach = [](std::string id, bool tomb = false) {
    StoredMember m;
    m.attach_id = std::move(id);
    m.tombstone = tomb;
    return m;
  };
  // Takes the member by value, so the table can mark a freshly built worker in place.
  auto tombstoned = [](StoredMember m) {
    m.tombstone = true;
    return m;
  };
  struct Case {
    const char* what;
    StoredMember member;
    V verdict;
  };
  // The order of the rules shows in the pairs of cases: a tombstone loses to a live attach id or
  // live pair, but decides when there is no live evidence.
  const std::vector<Case> cases = {
      {"live attach id, even tombstoned", attach("aaaaaaaa", true), V::Live},
      {"live worker", worker("live-w"), V::Live},
      {"tombstone", attach("bbbbbbbb", true), V::Dead},
      {"dead attach id", attach("dddddddd"), V::Dead},
      {"dead worker id", worker("dead-w"), V::Dead},
      {"attach member with no evidence", attach("cccccccc"), V::Unknown},
      {"journal-fed dead worker", worker("gone"), V::Dead},
      {"retire eligible", worker("retired"), V::Dead},
      {"held only keeps a name out of the dead", worker("held"), V::Unknown},
      {"session without harness", session(std::nullopt, "s-live"), V::Unknown},
      {"session without harness, tombstoned", session(std::nullopt, "s-live", true), V::Dead},
      {"live pair beats its tombstone", session("codex", "s-live", true), V::Live},
      {"dead pair", session("codex", "s-dead"), V::Dead},
      {"unknown pair, tombstoned", session("codex", "s-x", true), V::Dead},
      {"unknown pair", session("codex", "s-x"), V::Unknown},
      {"tombstoned worker", tombstoned(worker("nobody")), V::Dead},
  };
  for (const auto& c : cases) EXPECT_EQ(e.verdict(c.member), c.verdict) << c.what;
  // Only the flag differs from `e`. "cccccccc" turns from unknown to dead, "aaaaaaaa" stays live
  // because live ids are read first, and "nobody" stays unknown because it has no attach id.
  MemberEvidence missing = e;
  missing.registry_missing = true;
  EXPECT_EQ(missing.verdict(attach("cccccccc")), V::Dead);
  EXPECT_EQ(missing.verdict(attach("aaaaaaaa")), V::Live);
  EXPECT_EQ(missing.verdict(worker("nobody")), V::Unknown);
}

// A key is given only to unnamed squads. Origins and creation stamp matter only when there are no
// members, so cases with members can leave them at their defaults.
StoredSquad squad(std::string name, std::vector<std::string> attach_ids, std::vector<std::string> origins = {"/o"},
                  std::string created = "2026-01-01T00:00:00Z") {
  StoredSquad s;
  s.name = std::move(name);
  s.key = s.name.empty() ? "k" : "";
  s.origins = std::move(origins);
  s.created_at = std::move(created);
  for (auto& id : attach_ids) {
    StoredMember m;
    m.attach_id = id;
    s.members.push_back(std::move(m));
  }
  return s;
}

TEST(PruneDecision, FromALiveSetOfAttachIds) {
  const auto no_origin = [](const std::string&) { return false; };
  const auto on_disk = [](const std::string&) { return true; };
  // Against this clock a stamp of 01:30:00 is 1800 seconds old, 01:00:00 is exactly 3600 and still
  // in grace, and 00:59:59 is 3601 and past it.
  const std::optional<int64_t> now = *parse_stamp_epoch("2026-01-01T02:00:00Z");
  const std::set<std::string> live = {"a-live"};
  using D = PruneDecision;
  struct Case {
    const char* name;
    StoredSquad squad;
    bool include_named;
    std::optional<std::set<std::string>> live;
    std::vector<std::string> paths;
    bool origin_exists;
    D want;
  };
  // "a-live" is in the live set but tombstoned and "a-x" is not in it, so neither member keeps the
  // squad.
  StoredSquad tombstoned = squad("", {"a-live", "a-x"});
  tombstoned.members[0].tombstone = true;
  // "no live member" has its origin on disk and is still prunable, because origins are asked about
  // only for an empty squad. The sibling case guards the path match: "/o/sub" lies inside "/o",
  // while "/o2" merely starts with the same letters.
  const std::vector<Case> cases = {
      {"named is kept", squad("web", {"a-gone"}), false, live, {}, false, D::Named},
      {"named when included", squad("web", {"a-gone"}), true, live, {}, false, D::Prunable},
      {"a live member", squad("", {"a-gone", "a-live"}), false, live, {}, false, D::Live},
      {"no live member", squad("", {"a-gone"}), false, live, {}, true, D::Prunable},
      {"a tombstoned member seen live does not count", tombstoned, false, live, {}, false, D::Prunable},
      {"an empty live set", squad("", {"a-live"}), false, std::set<std::string>{}, {}, false, D::Prunable},
      {"liveness unknown", squad("", {"a-gone"}), false, std::nullopt, {}, false, D::Unsure},
      {"liveness unknown, all tombstoned", [] {
         auto s = squad("", {"a-gone"});
         s.members[0].tombstone = true;
         return s;
       }(), false, std::nullopt, {}, false, D::Prunable},
      {"empty, in grace, a live pane inside an origin", squad("", {}, {"/o"}, "2026-01-01T01:30:00Z"), false, live,
       {"/o/sub"}, false, D::Live},
      {"empty, a pane in a sibling of the origin", squad("", {}, {"/o"}, "2026-01-01T01:30:00Z"), false, live,
       {"/other", "/o2"}, false, D::Prunable},
      {"empty, in grace, the origin on disk", squad("", {}, {"/o"}, "2026-01-01T01:30:00Z"), false, live, {}, true,
       D::Unsure},
      {"empty, past grace", squad("", {}, {"/o"}, "2026-01-01T00:59:59Z"), false, live, {"/o"}, true, D::Prunable},
      {"empty, exactly an hour old", squad("", {}, {"/o"}, "2026-01-01T01:00:00Z"), false, live, {}, true, D::Unsure},
      {"empty, no origins", squad("", {}, {}, "2026-01-01T01:30:00Z"), false, live, {}, true, D::Prunable},
  };
  for (const auto& c : cases) {
    // Each lambda has its own type, so one branch is made a `std::function` to give the
    // conditional a common type.
    const auto exists = c.origin_exists ? std::function<bool(const std::string&)>(on_disk) : no_origin;
    EXPECT_EQ(prune_decision_at(c.squad, c.include_named, c.live, c.paths, exists, now), c.want) << c.name;
  }
  // Without a clock, or with a stamp that does not read, no empty workspace is past its grace.
  EXPECT_FALSE(empty_squad_past_grace("2020-01-01T00:00:00Z", std::nullopt));
  // The clock is valid here, so the unreadable stamp alone makes this false.
  EXPECT_FALSE(empty_squad_past_grace("yesterday", now));
  EXPECT_TRUE(empty_squad_past_grace("2020-01-01T00:00:00Z", now));
}

// Members are judged by full verdicts here, so tombstones, workers and session pairs count beside
// attach ids.
TEST(PruneDecision, FromWholeEvidence) {
  const auto no_origin = [](const std::string&) { return false; };
  const std::optional<int64_t> now = *parse_stamp_epoch("2026-01-01T02:00:00Z");
  auto e = MemberEvidence::from_sets({"a-live"}, {"a-dead"});
  e.add_dead_pair("claude", "s-dead");
  e.dead_workers = {"w-gone"};
  // The live attach id is a decoy: were it consulted, both session cases would answer live instead
  // of dead and undecided.
  auto session = [](std::string harness, std::string id) {
    StoredMember m;
    m.attach_id = "a-live";  // judged by its session alone
    m.harness = std::move(harness);
    m.harness_session_id = std::move(id);
    return m;
  };
  // Origins stay empty, so the case without members is prunable whatever its age.
  auto with = [](std::vector<StoredMember> members, std::string name = "") {
    StoredSquad s;
    s.name = std::move(name);
    s.members = std::move(members);
    return s;
  };
  // "a-other" is in no set, so the tombstone alone makes this member dead.
  StoredMember tomb;
  tomb.attach_id = "a-other";
  tomb.tombstone = true;
  StoredMember a_dead, a_live, a_unknown;
  a_dead.attach_id = "a-dead";
  a_live.attach_id = "a-live";
  // No set names "a-who" and it has no tombstone, which leaves it undecided.
  a_unknown.attach_id = "a-who";
  using D = PruneDecision;
  struct Case {
    const char* name;
    StoredSquad squad;
    bool include_named;
    D want;
  };
  // The first case puts the dead member ahead of the live one, so the loop must read past it. In
  // the second, four members are dead by four different rules, and one undecided member among them
  // would make the answer unsure.
  const std::vector<Case> cases = {
      {"one live member keeps it", with({a_dead, a_live}), false, D::Live},
      {"every member dead by attach id, tombstone, worker and pair",
       with({a_dead, tomb, worker("w-gone"), session("claude", "s-dead")}), false, D::Prunable},
      {"an undecided member", with({a_dead, a_unknown}), false, D::Unsure},
      {"a session member whose pair nothing names", with({a_dead, session("claude", "s-new")}), false, D::Unsure},
      {"named, not asked", with({a_dead}, "web"), false, D::Named},
      {"named, asked", with({a_dead}, "web"), true, D::Prunable},
      {"empty, no origins", with({}), false, D::Prunable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prune_decision_with_evidence(c.squad, c.include_named, e, {}, no_origin, now), c.want) << c.name;
  // Unknown evidence never prunes: with nothing known every member is undecided.
  const auto nothing = MemberEvidence::from_sets({}, {});
  // Under `e` both members are dead and the squad would be prunable; only the evidence has
  // changed.
  EXPECT_EQ(prune_decision_with_evidence(with({a_dead, worker("w-gone")}), false, nothing, {}, no_origin, now),
            D::Unsure);
}

}  // namespace
}  // namespace jiv::squad_store
