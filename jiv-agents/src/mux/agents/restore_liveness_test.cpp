/*
 * Checks the restore's member rules as tables, then the reading of reap receipts from a directory.
 * The liveness cases build members, registry rows and held workers in memory and compare the
 * class, match or reason that comes back. The receipt test instead writes small files below the
 * test tree and reads them through `restore_gate`. Expected reasons are compared as whole strings,
 * so a change of wording in the rules must be made here too.
 */
#include "mux/agents/restore_liveness.h"

#include <gtest/gtest.h>

#include "mux/agents/restore_gate.h"

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::mux_agents::restore_liveness {
namespace {

using agents_view::Liveness;
using agents_view::RegistryAgent;
using spawn_journal::HeldWorker;
using squad_store::StoredMember;

// The defaults let a case leave out harness and session, so `member("w")` is a member known by
// name alone.
StoredMember member(std::optional<std::string> worker, std::optional<std::string> harness = {},
                    std::optional<std::string> session = {}) {
  StoredMember m;
  m.worker = std::move(worker);
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  return m;
}

// Keys each worker by provider and harness session id, the pair a receipt is found by in these
// cases; of two workers with the same pair the later one stays.
detached::HeldMap held_of(std::initializer_list<HeldWorker> workers) {
  detached::HeldMap out;
  for (const auto& w : workers) out[{w.provider, w.harness_session_id}] = w;
  return out;
}

TEST(RestoreLiveness, ClassesAMemberByLiveNamesThenItsReceipt) {
  const auto held = held_of({{"w1", "codex", "s1", "/p"}});
  const std::set<std::string> live{"alive"};
  struct Case {
    const char* what;
    StoredMember m;
    std::optional<std::set<std::string>> live;
    MemberClass want;
  };
  // The "no live set" case carries a session without a receipt, yet expects Unjudged, which shows
  // that the missing set is tested before the receipt. "Other session" keeps the worker name and
  // harness of the held entry and changes s1 to s2, so the name alone does not earn Receipted.
  const Case cases[] = {
      {"blank worker name", member("  ", "codex", "s1"), live, MemberClass::Unjudged},
      {"no worker", member(std::nullopt), live, MemberClass::Unjudged},
      {"no live set", member("w1", "codex", "s9"), std::nullopt, MemberClass::Unjudged},
      {"live elsewhere", member("alive", "codex", "s9"), live, MemberClass::LiveElsewhere},
      {"receipted", member("w1", "codex", "s1"), live, MemberClass::Receipted},
      {"no session, no receipt", member("w1"), live, MemberClass::Unreceipted},
      {"other session", member("w1", "codex", "s2"), live, MemberClass::Unreceipted},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_member(c.m, c.live, held), c.want) << c.what;
}

TEST(RestoreLiveness, MatchesByNameWithoutASessionElseByHarnessSession) {
  RegistryAgent row;
  row.name = "w";
  row.harness = "claude";
  row.harness_session_id = "h1";
  row.claude_session_uuid = "u1";
  EXPECT_TRUE(worker_registry_match(member("w"), row, "w"));
  EXPECT_FALSE(worker_registry_match(member("w"), row, "x"));
  // Both ids on the row: the harness session id decides.
  EXPECT_TRUE(worker_registry_match(member("x", "claude", "h1"), row, "x"));
  // The name is equal and u1 is the row's Claude uuid, but the row's harness session id h1 hides
  // the uuid, so this is no match.
  EXPECT_FALSE(worker_registry_match(member("w", "claude", "u1"), row, "w"));
  EXPECT_FALSE(worker_registry_match(member("w", "codex", "h1"), row, "w"));
  // With h1 gone the uuid u1 stands in, and the same member now matches.
  row.harness_session_id.reset();
  EXPECT_TRUE(worker_registry_match(member("w", "claude", "u1"), row, "w"));
  row.claude_session_uuid.reset();
  // A row without any session cannot match a member that has one, even though name and harness
  // agree.
  EXPECT_FALSE(worker_registry_match(member("w", "claude", "u1"), row, "w"));
}

TEST(RestoreLiveness, RefusalReasonsTakeTheFirstRuleThatApplies) {
  const auto held = held_of({{"w", "codex", "s1", "/p"}});
  const std::map<std::string, std::string> never{{"nb", "its row was never written"}};
  // Builds a row that has no attach id unless one is passed, so by default it enters the first
  // group of rules, where the row itself can give the reason.
  const auto row = [](std::optional<std::string> harness, std::optional<std::string> session, bool exited,
                      Liveness live, std::optional<std::string> attach = {}) {
    RegistryAgent r;
    r.name = "w";
    r.harness = std::move(harness);
    r.harness_session_id = std::move(session);
    r.exited = exited;
    r.liveness = live;
    r.attach_id = std::move(attach);
    return std::optional<RegistryAgent>(r);
  };
  struct Case {
    const char* what;
    StoredMember m;
    std::optional<RegistryAgent> row;
    std::optional<std::string> given;
    std::string want;
  };
  // The cases follow the order of the rules. Members with codex and s1 have a held receipt, so a
  // case that falls through the row rules ends in "codex session s1 is not resumable"; that text
  // shows that no earlier rule fired. The case with attach id a1 even lacks a row harness, and is
  // still not refused for it.
  const Case cases[] = {
      {"row without harness", member("w", "codex", "s1"), row(std::nullopt, "s1", false, Liveness::Dead), {},
       "harness is missing"},
      {"row harness cannot resume", member("w", "codex", "s1"), row("jivane", "s1", false, Liveness::Dead), {},
       "harness cannot resume sessions"},
      {"row without session", member("w", "codex", "s1"), row("codex", "", false, Liveness::Dead), {},
       "session id is missing"},
      {"row alive", member("w", "codex", "s1"), row("codex", "s1", false, Liveness::Alive), {},
       "session is live elsewhere"},
      {"row unmeasured", member("w", "codex", "s1"), row("codex", "s1", false, Liveness::Unmeasured), {},
       "liveness was never measured"},
      {"exited row goes on to the receipt", member("w", "codex", "s1"), row("codex", "s1", true, Liveness::Alive),
       {}, "codex session s1 is not resumable"},
      {"row with an attach id goes on", member("w", "codex", "s1"),
       row(std::nullopt, "s1", false, Liveness::Alive, "a1"), {}, "codex session s1 is not resumable"},
      {"never bound", member("nb"), std::nullopt, {}, "never bound: its row was never written"},
      {"no session", member("w", "codex"), std::nullopt, {}, "session id is missing"},
      {"the caller's reason", member("w", "codex", "s9"), std::nullopt, "already said", "already said"},
      {"no receipt, no harness", member("w", std::nullopt, "s9"), std::nullopt, {}, "harness is unknown"},
      {"no resume form", member("w", "jivane", "s9"), std::nullopt, {},
       "jivane has no resume form; session s9 is not resumable"},
      {"no receipt", member("w", "codex", "s9"), std::nullopt, {}, "spawn receipt is missing for codex session s9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restore_worker_refusal_reason(c.m, c.row, c.given, held, never), c.want) << c.what;
}

// Covers the three outcomes of the directory read: an empty set for a missing directory, the ids
// found, and none for a path that cannot be listed.
TEST(RestoreGate, ReceiptsRetireTheirSessionsAndAMissingDirectoryNone) {
  namespace fs = std::filesystem;
  const fs::path dir = jiv::testing::tree() / "reap-receipts";
  EXPECT_EQ(restore_gate::retired_receipt_session_ids_in(dir), std::set<std::string>{});
  // Of the five files only a.json yields an id. The others have an empty id, text that is not
  // JSON, another extension and a number in place of a string; each is passed over without failing
  // the whole read.
  jiv::testing::write_file(dir / "a.json", R"({"harness_session_id":"s1"})");
  jiv::testing::write_file(dir / "b.json", R"({"harness_session_id":""})");
  jiv::testing::write_file(dir / "c.json", "not json");
  jiv::testing::write_file(dir / "d.txt", R"({"harness_session_id":"s4"})");
  jiv::testing::write_file(dir / "e.json", R"({"harness_session_id":7})");
  const auto ids = restore_gate::retired_receipt_session_ids_in(dir);
  // Must stop the test on none, because the lines below dereference the result.
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::set<std::string>{"s1"});
  EXPECT_EQ(restore_gate::retired_refusal(std::string("s1"), *ids), std::string(restore_gate::kRetired));
  EXPECT_EQ(restore_gate::retired_refusal(std::nullopt, *ids), std::nullopt);
  EXPECT_EQ(restore_gate::retired_refusal(std::string("s2"), *ids), std::nullopt);
  // A path that is a file cannot be listed: none, not "nothing retired".
  EXPECT_EQ(restore_gate::retired_receipt_session_ids_in(dir / "a.json"), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_agents::restore_liveness
