/*
 * Exercises reference resolution, the ended and active filters, address reconciliation and the
 * mail sender scan on small row lists built in memory. Each test changes fields of rows made by
 * one helper, then checks the outcome kind and, where it matters, the index.
 */
#include "registry/select/agent_ref.h"

#include <gtest/gtest.h>

namespace jiv::agent_ref {
namespace {

using state::AgentStatus;
using state::RegistryEntry;

// The default status is a live one, so rows built without a status pass the active filter and the
// mail sender scan.
RegistryEntry row(std::string name, AgentStatus status = AgentStatus::Busy) {
  RegistryEntry e;
  e.name = std::move(name);
  e.cwd = "/x";
  e.status = status;
  return e;
}

TEST(AgentRef, SharedAliasIsAmbiguous) {
  std::vector<RegistryEntry> rows = {row("a"), row("b")};
  // Row 0 matches by name and row 1 by alias; a name has no priority over an alias, so this counts
  // as two hits.
  rows[1].aliases = {"a"};
  EXPECT_EQ(resolve(rows, AgentRef::name("a"), every_row()).kind, Resolved::Kind::Ambiguous);
  rows[0].aliases = {"x"};
  rows[1].aliases = {"x"};
  EXPECT_EQ(resolve(rows, AgentRef::name("x"), every_row()).kind, Resolved::Kind::Ambiguous);
  auto b = resolve(rows, AgentRef::name("b"), every_row());
  ASSERT_EQ(b.kind, Resolved::Kind::Unique);
  EXPECT_EQ(b.index, 1u);
  EXPECT_EQ(b.row, &rows[1]);
}

TEST(AgentRef, EmptyTextNeverMatchesAnEmptyShortId) {
  std::vector<RegistryEntry> rows = {row("a")};
  EXPECT_EQ(resolve(rows, AgentRef::name(""), every_row()).kind, Resolved::Kind::Missing);
  rows[0].short_id = "k1";
  EXPECT_EQ(resolve(rows, AgentRef::name("k1"), every_row()).kind, Resolved::Kind::Unique);
}

TEST(AgentRef, IdsAreExact) {
  std::vector<RegistryEntry> rows = {row("a")};
  rows[0].harness_session_id = "abcdef01-2345-4678-9abc-def012345678";
  rows[0].predecessor_session_ids = {"old-1"};
  rows[0].jiv_id = "j-1";
  // The eight-byte head that the mail sender scan accepts is not a valid id reference here.
  EXPECT_EQ(resolve(rows, AgentRef::id("abcdef01"), every_row()).kind, Resolved::Kind::Missing);
  EXPECT_EQ(resolve(rows, AgentRef::id("ABCDEF01-2345-4678-9ABC-DEF012345678"), every_row()).kind,
            Resolved::Kind::Missing);
  for (const char* id : {"abcdef01-2345-4678-9abc-def012345678", "old-1", "j-1"})
    EXPECT_EQ(resolve(rows, AgentRef::id(id), every_row()).kind, Resolved::Kind::Unique) << id;
  // The kinds do not cross: a jiv id is found only through an id reference.
  EXPECT_EQ(resolve(rows, AgentRef::name("j-1"), every_row()).kind, Resolved::Kind::Missing);
}

TEST(AgentRef, EndedFilters) {
  // Counting the calls proves that the costly verdict is skipped, which the resolved row alone
  // could not show.
  int verdicts = 0;
  FinishedTest finished = [&](const RegistryEntry& r) {
    ++verdicts;
    return r.node == std::optional<std::string>("finished");
  };
  std::vector<RegistryEntry> rows = {row("w", AgentStatus::Exited), row("w", AgentStatus::Busy)};
  // Both rows are named "w", but the exited one is filtered out before it can make the name
  // ambiguous.
  auto live = resolve(rows, AgentRef::name("w"), not_ended(finished));
  ASSERT_EQ(live.kind, Resolved::Kind::Unique);
  EXPECT_EQ(live.index, 1u);
  EXPECT_EQ(verdicts, 0) << "only orphaned rows need a verdict";

  std::vector<RegistryEntry> orphans = {row("o", AgentStatus::Orphaned), row("p", AgentStatus::Orphaned)};
  // The fake test reads its verdict from the node, so "p" has finished and "o" has not.
  orphans[1].node = "finished";
  EXPECT_EQ(resolve(orphans, AgentRef::name("o"), not_ended(finished)).kind, Resolved::Kind::Unique);
  EXPECT_EQ(resolve(orphans, AgentRef::name("p"), not_ended(finished)).kind, Resolved::Kind::Missing);
  EXPECT_EQ(resolve(orphans, AgentRef::name("p"), ended_only(finished)).kind, Resolved::Kind::Unique);
  EXPECT_TRUE(has_ended(row("f", AgentStatus::Failed), finished));
}

TEST(AgentRef, Addresses) {
  std::vector<RegistryEntry> rows = {row("a"), row("sess-b")};
  // The id lookup finds row 0 and the name lookup finds row 1, so the address is ambiguous.
  rows[0].harness_session_id = "sess-b";
  EXPECT_EQ(resolve_address(rows, "sess-b", active_rows()).kind, Resolved::Kind::Ambiguous);
  // After the renames both lookups reach row 0, and agreement on one row is a unique result.
  rows[1].name = "b";
  rows[0].name = "sess-b";
  auto same = resolve_address(rows, "sess-b", active_rows());
  ASSERT_EQ(same.kind, Resolved::Kind::Unique);
  EXPECT_EQ(same.index, 0u);
  EXPECT_EQ(resolve_address(rows, "b", active_rows()).index, 1u);
  // An orphaned row is not active, so this filter drops it without asking for a verdict.
  rows[1].status = AgentStatus::Orphaned;
  EXPECT_EQ(resolve_address(rows, "b", active_rows()).kind, Resolved::Kind::Missing);
  EXPECT_EQ(resolve_address(rows, "nobody", active_rows()).kind, Resolved::Kind::Missing);
}

TEST(AgentRef, MailSender) {
  std::vector<RegistryEntry> rows = {row("codex-row"), row("claude-row"), row("gone", AgentStatus::Exited)};
  rows[0].harness = "codex";
  rows[0].harness_session_id = "abcdefgh-0000-4000-8000-000000000000";
  rows[1].harness = "claude";
  rows[1].harness_session_id = "12345678-0000-4000-8000-000000000000";
  rows[2].harness = "claude";
  rows[2].harness_session_id = "abcdefgh-1111-4000-8000-000000000000";
  EXPECT_EQ(find_mail_sender(rows, "12345678"), 1u);
  EXPECT_EQ(find_mail_sender(rows, "abcdefgh"), std::nullopt) << "codex heads do not count; exited rows are skipped";
  // Nine bytes are neither the full id nor an eight-byte head.
  EXPECT_EQ(find_mail_sender(rows, "12345678-"), std::nullopt);
  EXPECT_EQ(find_mail_sender(rows, "abcdefgh-0000-4000-8000-000000000000"), 0u);
  // Starting at index 2 leaves only the exited row, so the match at index 1 is not seen again.
  EXPECT_EQ(find_mail_sender(rows, "12345678", 2), std::nullopt);
  // A head that would end inside a multi-byte character never matches.
  std::vector<RegistryEntry> odd = {row("o")};
  odd[0].harness = "opencode";
  // The two bytes C3 A9 form one character at positions 7 and 8, so a cut after eight bytes falls
  // between them.
  odd[0].harness_session_id = "ses_abc\xC3\xA9x";
  EXPECT_EQ(find_mail_sender(odd, "ses_abc\xC3"), std::nullopt);
}

}  // namespace
}  // namespace jiv::agent_ref
