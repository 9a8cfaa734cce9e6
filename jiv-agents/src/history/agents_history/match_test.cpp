/*
 * Pins down the matching rules with tables of inputs and expected results, many of them pairs that
 * sit just on either side of a limit. Each loop prints its input on failure, which identifies the
 * table row at fault. Records are parsed from JSON text, so the cases can also hold wrongly typed
 * and blank members.
 */
#include "history/agents_history/match.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::agents_history::resolve {
namespace {

// Dereferences the parse result unchecked, so the text given must be valid JSON.
Json j(std::string_view text) { return *json_text::parse(text); }

TEST(HistoryMatch, PullRequestReferences) {
  // The two 20-digit cases straddle the 64-bit limit: the largest value is accepted and the next
  // one gives none. Host and "pull" match in any case, and a path, query or fragment after the
  // number is ignored. An "issues" URL gives none although it ends in a number.
  struct Case {
    std::string_view text;
    std::optional<uint64_t> pr;
  } cases[] = {
      {"42", 42},
      {" #42 ", 42},
      {"https://github.com/o/r/pull/42", 42},
      {"https://GitHub.com/o/r/pull/42/files", 42},
      {"https://github.com/o/r/pull/42/", 42},
      {"https://github.com/o/r/PULL/42?diff=split#r1", 42},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"##42", std::nullopt},
      {"+42", std::nullopt},
      {"4 2", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"https://github.com/o/r/pull", std::nullopt},
      {"https://github.com/o/r/pull/", std::nullopt},
      {"https://github.com/o/r/pull/abc", std::nullopt},
      {"https://github.com/o/r/issues/42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pr(c.text), c.pr) << c.text;
}

TEST(HistoryMatch, RecordPrNumberPrefersAUsablePrNumber) {
  // With both members present, a usable number wins (7 over 42), while -1 and 4.5 give way to the
  // URL. The leading space in " 42" makes that string unusable, and `pr_url` is read by parse_pr,
  // which also takes a bare "#9".
  struct Case {
    std::string_view record;
    std::optional<uint64_t> pr;
  } cases[] = {
      {R"({"pr_number":42})", 42},
      {R"({"pr_number":"42"})", 42},
      {R"({"pr_number":"+42"})", 42},
      {R"({"pr_url":"https://github.com/o/r/pull/42"})", 42},
      {R"({"pr_number":7,"pr_url":"https://github.com/o/r/pull/42"})", 7},
      {R"({"pr_number":-1,"pr_url":"https://github.com/o/r/pull/42"})", 42},
      {R"({"pr_number":4.5,"pr_url":"https://github.com/o/r/pull/42"})", 42},
      {R"({"pr_number":" 42","pr_url":"#9"})", 9},
      {R"({"pr_number":"x"})", std::nullopt},
      {R"({"pr_url":"  "})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(record_pr(j(c.record)), c.pr) << c.record;
}

TEST(HistoryMatch, RepositorySlugs) {
  const Json named = j(R"({"pr_number":42,"pr_url":"https://github.com/owner/repo/pull/42"})");
  const Json bare = j(R"({"pr_number":42})");
  const Json short_url = j(R"({"pr_url":"https://github.com/owner/repo/pull"})");
  // "Owner/Repo.git/" matches because the slash is removed before the suffix, whereas ".GIT" is
  // kept and fails. A record without a URL matches only when no slug is asked for, and a URL that
  // stops at "pull" names no repository.
  struct Case {
    const Json* record;
    std::optional<std::string> slug;
    bool match;
  } cases[] = {
      {&named, "Owner/Repo.git/", true}, {&named, "owner/repo.GIT", false}, {&named, " owner/repo ", true},
      {&named, "owner/other", false},    {&bare, "owner/repo", false},      {&bare, std::nullopt, true},
      {&short_url, "owner/repo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_matches(*c.record, c.slug), c.match) << c.record->dump() << " " << c.slug.value_or("-");
  EXPECT_EQ(normalize_slug(" A/B.git// "), "a/b");
}

TEST(HistoryMatch, NodeIdShapesAndTheHyphenBlindFallback) {
  // Refusals, each for one reason: "login" is not hexadecimal, "a-b-1234" has two hyphens, "1ab"
  // starts with a digit, "abcdefghi" has nine characters, and the remainders "123" and "123456789"
  // are too short and too long. "abcdefgh12345678" is the longest form without a hyphen, 8 plus 8.
  struct Case {
    std::string_view text;
    std::optional<std::string> node;
  } cases[] = {
      {"ab-12cd", "ab-12cd"},    {" AB-12CD ", "ab-12cd"},  {"ab12cd", "ab12cd"},       {"abcdefgh12345678", "abcdefgh12345678"},
      {"fix-login", std::nullopt}, {"a-b-1234", std::nullopt}, {"1ab-1234", std::nullopt}, {"abcdefghi-1234", std::nullopt},
      {"ab-123", std::nullopt},  {"ab_1234", std::nullopt},  {"", std::nullopt},          {"ab-123456789", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node(c.text), c.node) << c.text;

  // The fallback needs one side with a hyphen and one without. "a-b12cd" has the same letters and
  // digits as "ab-12cd" but also a hyphen, so it stays different. "whatever" is no node id and
  // matches by plain equality.
  struct Pair {
    std::string_view a, b;
    bool match;
  } pairs[] = {
      {"ab-12cd", "AB12CD", true}, {"AB12CD", "ab-12cd", true}, {"ab-12cd", "a-b12cd", false},
      {"ab-12cd", "ab-12ce", false}, {"whatever", "WHATEVER", true}, {"ab12cd", "ab12cd0", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(node_id_matches(p.a, p.b), p.match) << p.a << " " << p.b;
}

TEST(HistoryMatch, EntriesAndReceiptsByNode) {
  // One record serves both kinds of test: entries are read at the top level, receipts inside
  // `ledger`. The second case separates the exact receipt test from the looser one, as only the
  // hyphen differs. In the last, `ledger` is a string, so there is no member to read even though
  // its text equals the node.
  struct Case {
    std::string_view record, node;
    bool entry, receipt_exact, receipt;
  } cases[] = {
      {R"({"graph_node_id":"AB-12CD","ledger":{"graph_node_id":"AB-12CD"}})", "ab-12cd", true, true, true},
      {R"({"node":"ab12cd","ledger":{"node":"ab12cd"}})", "ab-12cd", true, false, true},
      {R"({"graph_node_id":" ","node":"x","ledger":{"graph_node_id":" ","node":"x"}})", "x", true, true, true},
      {R"({"graph_node_id":"zz-9999","ledger":{"graph_node_id":"zz-9999"}})", "ab-12cd", false, false, false},
      {R"({"ledger":"ab-12cd"})", "ab-12cd", false, false, false},
  };
  for (const auto& c : cases) {
    const Json r = j(c.record);
    EXPECT_EQ(entry_node_matches(r, c.node), c.entry) << c.record;
    EXPECT_EQ(receipt_node_matches_exact(r, c.node), c.receipt_exact) << c.record;
    EXPECT_EQ(receipt_node_matches(r, c.node), c.receipt) << c.record;
  }
}

TEST(HistoryMatch, SessionHandlesNamesAndLiveness) {
  // A seven-byte target matches only a whole handle, an eight-byte one also matches as a prefix,
  // and a target longer than the candidate never does. Two empty texts do not match.
  struct Handle {
    std::string_view candidate, target;
    bool match;
  } handles[] = {
      {"abcdef12-3456", "ABCDEF12", true}, {"abcdef1-3456", "abcdef1", false}, {"abcdef1", "ABCDEF1", true},
      {"", "", false},                     {"abcdef12", "abcdef12-x", false},
  };
  for (const auto& h : handles) EXPECT_EQ(session_handle_matches(h.candidate, h.target), h.match) << h.candidate << " " << h.target;

  const Json row = j(R"({"name":"Quick-Fox","aliases":["old", 5, "Older"]})");
  EXPECT_TRUE(registry_name_matches(row, "quick-fox"));
  EXPECT_TRUE(registry_name_matches(row, "OLDER"));
  // The alias 5 is a JSON number, and only string aliases are compared.
  EXPECT_FALSE(registry_name_matches(row, "5"));
  EXPECT_FALSE(registry_name_matches(j(R"({"name":"  "})"), "  "));

  // Finished states are recognised in any case, but a status with surrounding spaces, a blank one
  // or a number leaves the row live.
  struct Live {
    std::string_view row;
    bool live;
  } lives[] = {
      {R"({"status":"Exited"})", false}, {R"({"status":"permanent_dead"})", false}, {R"({"status":"permanent-dead"})", false},
      {R"({"status":"REAPED"})", false}, {R"({})", true},                           {R"({"status":"  "})", true},
      {R"({"status":" dead "})", true},  {R"({"status":3})", true},                 {R"({"status":"running"})", true},
  };
  for (const auto& l : lives) EXPECT_EQ(row_is_live(j(l.row)), l.live) << l.row;
}

}  // namespace
}  // namespace jiv::agents_history::resolve
