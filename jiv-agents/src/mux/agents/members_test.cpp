/*
 * Checks how worker, attached and detached members are stored in a MemberState, and how a stored
 * member or a registry row is turned back into a pane. The tests build the state in memory and
 * call the functions on it directly: squad_members holds the members by squad id, while
 * worker_panes and session_panes index panes by worker name and by harness with session. The
 * recording tests let the functions fill these tables and inspect the result; the pane lookup test
 * fills them by hand, so it does not depend on recording. The last test alone writes a registry
 * file.
 */
#include "mux/agents/members.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_agents::members {
namespace {

using agents_view::RegistryAgent;

RegistryAgent row(const std::string& name, const std::string& harness, const std::string& session) {
  RegistryAgent r;
  r.name = name;
  r.harness = harness;
  r.harness_session_id = session;
  return r;
}

// Squad 1, worker "w" and tab "t" are fixed, so two records made here describe the same worker and
// differ just in the pane, cwd or session a test passes.
WorkerRecord rec(uint64_t pane, std::string cwd = "/p", std::optional<std::string> session = {}) {
  return WorkerRecord{1, "w", pane, std::move(cwd), std::move(session), std::string("t")};
}

TEST(RecordWorkerMember, TheSameWorkerTwiceIsOneMember) {
  MemberState s;
  record_worker_member(s, rec(7, "/p"), {});
  // The pane is again 7, but the cwd and tab differ; neither may replace what the first record
  // stored.
  record_worker_member(s, WorkerRecord{1, "w", 7, "/q", std::nullopt, std::string("other")}, {});
  ASSERT_EQ(s.squad_members[1].size(), 1u);
  const StoredMember& m = s.squad_members[1][0];
  EXPECT_EQ(m.cwd, "/p") << "a live member keeps where it was first recorded";
  EXPECT_EQ(m.tab_name, "t");
  EXPECT_EQ(m.attach_id, "");
  EXPECT_EQ(m.pane_id, 7u);
  EXPECT_FALSE(m.harness);
  // The pane is listed once although it was recorded twice. Without a session there is no key for
  // session_panes, so that table stays empty.
  EXPECT_EQ(s.worker_panes["w"], (std::vector<uint64_t>{7}));
  EXPECT_TRUE(s.session_panes.empty());
}

TEST(RecordWorkerMember, IdentityFromTheRegistry) {
  MemberState s;
  record_worker_member(s, rec(7), {row("w", "codex", "s1")});
  ASSERT_EQ(s.squad_members[1].size(), 1u);
  EXPECT_EQ(s.squad_members[1][0].harness, "codex");
  EXPECT_EQ(s.squad_members[1][0].harness_session_id, "s1");
  EXPECT_EQ(s.session_panes.at({"codex", "s1"}), 7u);
  // A member recorded before the registry knew the worker takes the identity.
  MemberState late;
  record_worker_member(late, rec(7), {});
  // The answer is true while a row offers an identity that the stored member still lacks. A row
  // for another worker, "v", does not count, and once the identity has been recorded below the
  // same row gives false.
  EXPECT_TRUE(worker_identity_published(late, {row("w", "codex", "s1")}));
  EXPECT_FALSE(worker_identity_published(late, {row("v", "codex", "s1")}));
  record_worker_member(late, rec(7), {row("w", "codex", "s1")});
  ASSERT_EQ(late.squad_members[1].size(), 1u);
  EXPECT_EQ(late.squad_members[1][0].harness_session_id, "s1");
  EXPECT_FALSE(worker_identity_published(late, {row("w", "codex", "s1")}));
}

TEST(RecordWorkerMember, AmbiguityAddsMembers) {
  MemberState two_rows;
  record_worker_member(two_rows, rec(7), {});
  record_worker_member(two_rows, rec(8), {row("w", "codex", "s1"), row("w", "codex", "s2")});
  EXPECT_EQ(two_rows.squad_members[1].size(), 2u) << "two rows of one name give no facts and a new member";
  MemberState other_session;
  // Here the sessions come from the records and not from the registry. One worker name with s1 and
  // then s2 is two conversations, so the second must not be merged into the first.
  record_worker_member(other_session, rec(7, "/p", std::string("s1")), {});
  record_worker_member(other_session, rec(8, "/p", std::string("s2")), {});
  EXPECT_EQ(other_session.squad_members[1].size(), 2u);
  MemberState empty_cwd;
  record_worker_member(empty_cwd, rec(7, ""), {});
  // An empty path is stored as no cwd at all, not as an empty string.
  EXPECT_FALSE(empty_cwd.squad_members[1][0].cwd);
}

TEST(RecordWorkerMember, ATombstonedMemberIsRevived) {
  MemberState s;
  StoredMember old;
  old.worker = "w";
  old.tombstone = true;
  old.detached = true;
  old.tombstone_reason = "closed";
  old.cwd = "/old";
  // The squad starts with one closed member. Reviving must reuse this entry, so the size stays 1,
  // and unlike a live member it takes the new cwd and tab.
  s.squad_members[1] = {old};
  record_worker_member(s, rec(7, "/new"), {});
  ASSERT_EQ(s.squad_members[1].size(), 1u);
  const StoredMember& m = s.squad_members[1][0];
  EXPECT_FALSE(m.tombstone);
  EXPECT_FALSE(m.detached);
  EXPECT_EQ(m.cwd, "/new");
  EXPECT_EQ(m.tab_name, "t");
  // The old reason stays after the revival, so a reason alone does not mean the member is closed;
  // the tombstone flag decides that.
  EXPECT_EQ(m.tombstone_reason, "closed");
}

TEST(AttachedAndDetachedMembers, WriteOnlyWhatChanged) {
  MemberState s;
  // The result tells whether the state changed and needs saving: true when the member is added,
  // false for the repeat, true again when a tombstone has to be lifted.
  EXPECT_TRUE(persist_attached_member(s, 1, "a1"));
  EXPECT_FALSE(persist_attached_member(s, 1, "a1")) << "a live attached member needs no write";
  s.squad_members[1][0].tombstone = true;
  EXPECT_TRUE(persist_attached_member(s, 1, "a1"));
  EXPECT_FALSE(s.squad_members[1][0].tombstone);
  EXPECT_EQ(s.squad_members[1].size(), 1u);
  detached::DetachedPane d;
  d.worker = "w";
  d.squad_id = 2;
  // With false and no stored member nothing is created. True then adds a detached member, and a
  // later false clears its flag but keeps the entry.
  persist_detached_member(s, d, false);
  EXPECT_TRUE(s.squad_members[2].empty());
  persist_detached_member(s, d, true);
  ASSERT_EQ(s.squad_members[2].size(), 1u);
  EXPECT_TRUE(s.squad_members[2][0].detached);
  persist_detached_member(s, d, false);
  EXPECT_FALSE(s.squad_members[2][0].detached);
}

TEST(IdentityGuards, SharedIdentityWarnsOnceAndClearingANameIsGuarded) {
  const std::string k = squad_store::origin_key({"/repo"});
  // Squad 2 is unnamed with origin /repo, so it matches the key k, and squad 3 matches by its
  // name. These are the two identities squad 1 can clash with below.
  const std::vector<LiveSquad> squads = {{1, std::nullopt, "", {}}, {2, std::nullopt, "", {"/repo"}},
                                         {3, std::string("named"), "", {}}};
  MemberState s;
  std::vector<std::string> warned;
  auto warn = [&](const std::string& m) { warned.push_back(m); };
  EXPECT_TRUE(shared_identity_write_skipped(s, squads, 1, "", k, warn));
  EXPECT_TRUE(shared_identity_write_skipped(s, squads, 1, "", k, warn));
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "workspace " + k + ": two live workspaces share one stored identity; member write skipped");
  EXPECT_FALSE(shared_identity_write_skipped(s, squads, 2, "", k, warn)) << "a workspace does not clash with itself";
  // A name clashes even when the key is empty. With both empty there is no identity to share, so
  // the write goes ahead.
  EXPECT_TRUE(shared_identity_write_skipped(s, squads, 1, "named", "", warn));
  EXPECT_FALSE(shared_identity_write_skipped(s, squads, 1, "", "", warn));
  // Without its name squad 3 would be known by the origins passed here. No origins is refused, and
  // so is /repo, which the unnamed squad 2 already has; /elsewhere is free.
  EXPECT_TRUE(clear_name_refused(squads, 3, {}));
  EXPECT_TRUE(clear_name_refused(squads, 3, {"/repo"}));
  EXPECT_FALSE(clear_name_refused(squads, 3, {"/elsewhere"}));
}

TEST(MemberPane, RulesInOrderAndAmbiguityAnswersNone) {
  MemberState s;
  // "w" has two bound panes, so its name alone cannot pick one, while "solo" has exactly one.
  s.worker_panes["w"] = {3, 4};
  s.worker_panes["solo"] = {5};
  s.session_panes[{"codex", "s1"}] = 6;
  s.attach_panes["a1"] = 9;
  const std::map<uint64_t, spawn_journal::HeldWorker> held = {{11, {"w", "codex", "s9", ""}},
                                                              {12, {"h", "claude", "s2", ""}}};
  std::map<uint64_t, detached::DetachedPane> detached_panes;
  detached_panes[20].worker = "d";
  PaneTables t;
  // Pane 8 is the one pane this table knows, so a stored id of 8 is taken and an id of 9 is not.
  t.has_pane = [](uint64_t p) { return p == 8; };
  t.detached = &detached_panes;
  t.detached_runs = [](uint64_t) { return true; };
  t.held_worker_panes = &held;
  auto m = [](std::optional<std::string> worker, std::optional<std::string> harness = {},
              std::optional<std::string> session = {}) {
    StoredMember x;
    x.worker = std::move(worker);
    x.harness = std::move(harness);
    x.harness_session_id = std::move(session);
    return x;
  };
  StoredMember by_id = m("solo");
  by_id.pane_id = 8;
  EXPECT_EQ(member_pane(s, by_id, t), 8u);
  by_id.pane_id = 9;
  EXPECT_EQ(member_pane(s, by_id, t), 5u) << "a pane id no longer in the table falls through";
  StoredMember attached;
  attached.attach_id = "a1";
  EXPECT_EQ(member_pane(s, attached, t), 9u);
  EXPECT_EQ(member_pane(s, m("d"), t), 20u);
  EXPECT_EQ(member_pane(s, m("w"), t), 11u) << "two bound panes, one held worker of the name";
  // No table knows the name "x", so the harness and session must decide: codex s1 is found in
  // session_panes as 6, claude s2 among the held workers as 12, and claude s3 in neither.
  EXPECT_EQ(member_pane(s, m("x", "codex", "s1"), t), 6u);
  EXPECT_EQ(member_pane(s, m("x", "claude", "s2"), t), 12u);
  EXPECT_FALSE(member_pane(s, m("x", "claude", "s3"), t));
  // The name "solo" would lead to pane 5, but session s1 leads to 6 and wins. An unknown session
  // s7 gives no pane instead of falling back to the name. The name counts when the row has no
  // session, and then just with a single bound pane, so "w" with 3 and 4 gives none.
  RegistryAgent agent = row("solo", "codex", "s1");
  EXPECT_EQ(worker_pane_for_agent(s, agent), 6u);
  agent.harness_session_id = "s7";
  EXPECT_FALSE(worker_pane_for_agent(s, agent)) << "a row with a session is found by it alone";
  RegistryAgent nameonly;
  nameonly.name = "solo";
  EXPECT_EQ(worker_pane_for_agent(s, nameonly), 5u);
  nameonly.name = "w";
  EXPECT_FALSE(worker_pane_for_agent(s, nameonly));
}

TEST(KnownWorkerNames, ReadsTheRegistryAfresh) {
  const auto path = agents_view::registry_path();
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, R"({"agents":[{"name":"a"},{"name":"b"}]})");
  EXPECT_EQ(known_worker_names(), (std::set<std::string>{"a", "b"}));
  // The second call must see the new text, so a result kept from the first would fail here. An
  // unreadable registry gives no set, which differs from a set with no names.
  testing::write_file(path, "{not json");
  EXPECT_FALSE(known_worker_names());
}

}  // namespace
}  // namespace jiv::mux_agents::members
