/*
 * Checks when a detached record, a registry row and a workspace member count as the same worker,
 * and how held workers are found for a member. The cases vary one part at a time, name, harness or
 * session, to show which missing parts are ignored and which prevent a match.
 */
#include "mux/agents/detached.h"

#include <gtest/gtest.h>

namespace jiv::mux_agents::detached {
namespace {

using agents_view::RegistryAgent;
using spawn_journal::HeldWorker;
using squad_store::StoredMember;

// Parts not passed stay unset, which is the case most of the rules turn on.
StoredMember member(std::optional<std::string> worker, std::optional<std::string> harness = {},
                    std::optional<std::string> session = {}) {
  StoredMember m;
  m.worker = std::move(worker);
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  return m;
}

TEST(DetachedPane, FromAnAgentTakesTheClaudeSessionWhenNoOtherIsRecorded) {
  RegistryAgent row;
  row.name = "w";
  row.harness = "claude";
  // The harness session id is left unset, so the record has to take this one.
  row.claude_session_uuid = "u1";
  const auto d = DetachedPane::from_agent(row, 3, "sq", "key", {"/o"}, "tab");
  EXPECT_EQ(d.harness_session_id, "u1");
  EXPECT_EQ(d.squad_id, 3u);
  EXPECT_TRUE(d.matches_agent(row));
  // Starts from a copy of the matching row, so the one changed field alone explains the mismatch.
  RegistryAgent other = row;
  other.claude_session_uuid = "u2";
  EXPECT_FALSE(d.matches_agent(other));
  other = row;
  other.harness = "codex";
  EXPECT_FALSE(d.matches_agent(other));
  RegistryAgent sessionless;
  sessionless.name = "w";
  sessionless.harness = "claude";
  EXPECT_FALSE(d.matches_agent(sessionless)) << "a row with no session cannot match a record that has one";
}

TEST(DetachedPane, MemberMatching) {
  EXPECT_FALSE(DetachedPane::from_member(member(std::nullopt, "codex", "s1"), 1, "", "", {}));
  // Knows just a name, so any harness and session are accepted under it.
  const auto plain = DetachedPane::from_member(member("w"), 1, "", "k", {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->matches_member(member("w", "codex", "s1"))) << "a record without harness or session matches by name";
  EXPECT_FALSE(plain->matches_member(member("v")));
  const auto codex = DetachedPane::from_member(member("w", "codex"), 1, "", "k", {});
  // The reverse does not hold: the record names a harness, and a member without one is no match.
  EXPECT_FALSE(codex->matches_member(member("w")));
  EXPECT_TRUE(codex->matches_member(member("w", "codex", "any")));
  // The session is compared even though the record has no harness.
  const auto pinned = DetachedPane::from_member(member("w", std::nullopt, "s1"), 1, "", "k", {});
  EXPECT_FALSE(pinned->matches_member(member("w", std::nullopt, "s2")));
}

TEST(HeldWorkers, ReceiptsNamesAndBindingKeys) {
  // `s1` is held twice, under different harnesses, and `s2` once, which gives the lookups below
  // both an ambiguous and a unique session.
  const HeldMap held = {{{"codex", "s1"}, HeldWorker{"a", "codex", "s1", ""}},
                        {{"claude", "s1"}, HeldWorker{"b", "claude", "s1", ""}},
                        {{"claude", "s2"}, HeldWorker{"c", "claude", "s2", "/p"}}};
  EXPECT_EQ(held_worker_names(held), (std::set<std::string>{"a", "b", "c"}));
  // `x` is not the name of a held worker, which shows that the lookup ignores the member's name.
  EXPECT_EQ(receipt_for_member(held, member("x", "codex", "s1"))->name, "a");
  EXPECT_FALSE(receipt_for_member(held, member("x", "gemini", "s1")));
  EXPECT_FALSE(receipt_for_member(held, member("x", std::nullopt, "s1"))) << "two held workers carry s1";
  EXPECT_EQ(receipt_for_member(held, member("x", std::nullopt, "s2"))->name, "c");
  // A harness without a session backs nothing, although claude holds two workers here.
  EXPECT_FALSE(receipt_for_member(held, member("x", "claude")));
  EXPECT_EQ(worker_binding_key(member("w", "codex", "s1")), "worker:codex:s1");
  EXPECT_EQ(worker_binding_key(member("w", "codex")), "w");
  // The worker is required first, so a full harness and session pair still gives no key.
  EXPECT_FALSE(worker_binding_key(member(std::nullopt, "codex", "s1")));
}

}  // namespace
}  // namespace jiv::mux_agents::detached
