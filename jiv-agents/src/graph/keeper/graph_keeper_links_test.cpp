/*
 * Exercises the link and pull-request helpers, plus two session-row rules, on small rows parsed
 * from JSON text. The link tests compare whole lists or whole row sets, so an unwanted write to a
 * peer shows up as well as a missing one. The session tests check that withdrawal takes only an
 * exact match and that unknown grant keys are named in the refusal.
 */
#include "graph/keeper/graph_keeper_links.h"

#include "graph/keeper/graph_keeper.h"

#include <gtest/gtest.h>

namespace jiv::graph_keeper {
namespace {

Rows rows_of(std::initializer_list<const char*> texts) {
  Rows out;
  for (const char* t : texts) out.push_back(Json::parse(t));
  return out;
}

// Gives "<absent>" for a missing list, to tell it from an empty "[]". The `contains` check is
// needed because const `operator[]` must not be used with a missing key.
std::string related(const Rows& rows, size_t i) {
  return rows[i].contains("related") ? rows[i]["related"].dump() : "<absent>";
}

TEST(RelatedLinks, SetKeepsBothSidesInStep) {
  Rows rows = rows_of({R"({"id":"x","related":["c"]})", R"({"id":"a"})", R"({"id":"b","related":[3,"x","x","z"]})",
                       R"({"id":"c","related":["x","q"]})"});
  // The old list is {c} and the repeated "b" collapses, so a and b gain x while c loses it and
  // keeps q.
  ASSERT_TRUE(set_related(rows, "x", {"b", "a", "b"}));
  EXPECT_EQ(related(rows, 0), R"(["a","b"])");
  EXPECT_EQ(related(rows, 1), R"(["x"])");
  EXPECT_EQ(related(rows, 2), R"(["x","z"])");  // cleaned of the number and the duplicate
  EXPECT_EQ(related(rows, 3), R"(["q"])");

  // The same list again touches no peer.
  Rows before = rows;
  // Plants a number in the list of a peer that stays linked. Rewriting b would clean the 5 away,
  // so its survival proves the row was left alone.
  rows[2]["related"] = Json::parse(R"(["x",5])");
  Rows untouched = rows;
  ASSERT_TRUE(set_related(rows, "x", {"a", "b"}));
  EXPECT_EQ(rows, untouched);
}

TEST(RelatedLinks, RefusalsChangeNothing) {
  const Rows start = rows_of({R"({"id":"x","related":["gone","a"]})", R"({"id":"a","related":["x"]})"});
  Rows rows = start;
  auto missing_node = set_related(rows, "y", {"a"});
  ASSERT_FALSE(missing_node);
  EXPECT_EQ(missing_node.error().message(), "no node resolves to 'y'");
  // Only "nope" counts as added and is checked; "a" is already linked. The refusal comes before
  // the first write, so "gone" also stays in x's list.
  auto dangling = set_related(rows, "x", {"a", "nope"});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "related peer 'nope' is absent from the graph; refusing a dangling half-edge");
  EXPECT_EQ(rows, start);
  // A removed peer without a row is skipped.
  ASSERT_TRUE(set_related(rows, "x", {}));
  // Dropping "gone", which has no row, does not stop a from losing its link to x.
  EXPECT_EQ(related(rows, 0), "[]");
  EXPECT_EQ(related(rows, 1), "[]");
}

TEST(RelatedLinks, LinkSet) {
  EXPECT_EQ(link_array(link_set(Json::parse(R"(["b","a","b",3])"))).dump(), R"(["a","b"])");
  // A bare string is not an array, so it yields no links rather than a single one.
  EXPECT_TRUE(link_set(Json::parse(R"("a")")).empty());
}

TEST(PullRequests, NodeCarriesPr) {
  struct Case {
    const char* row;
    std::uint64_t number;
    std::optional<std::string> repo;
    bool want;
  };
  // A missing repository means the number alone decides, even where the URL names another pull
  // request. The URL cases cover letter case, a trailing slash with query and fragment, a longer
  // number sharing the prefix 42, and text that is not a number.
  const Case cases[] = {
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/42/?x=1#frag"})", 42, "Org/Repo", true},
      {R"({"pr_number":42,"pr_url":"https://h/other/repo/pull/42"})", 42, "org/repo", false},
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/420"})", 42, "org/repo", false},
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/+42"})", 42, "org/repo", true},
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/"})", 42, "org/repo", false},
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/abc"})", 42, "org/repo", false},
      {R"({"pr_number":42,"pr_url":"https://h/org/repo/pull/7"})", 42, std::nullopt, true},
      {R"({"pr_number":42.0})", 42, std::nullopt, false},
      {R"({"pr_number":"42"})", 42, std::nullopt, false},
      {R"({"pr_number":-42})", 42, std::nullopt, false},
      {R"({"pr_number":7,"additional_prs":[{"number":42,"url":"https://h/org/repo/pull/42"}]})", 42, "org/repo", true},
      {R"({"pr_number":42})", 42, std::nullopt, true},
      {R"({"pr_number":42})", 42, "org/repo", false},
      // The repository test reads every URL of the row, not only the matching entry's.
      {R"({"pr_number":42,"pr_url":"https://h/x/y/pull/1","additional_prs":[{"number":9,"url":"https://h/org/repo/pull/42"}]})",
       42, "org/repo", true},
  };
  for (const auto& c : cases) EXPECT_EQ(node_carries_pr(Json::parse(c.row), c.number, c.repo), c.want) << c.row;
  // The first row has no id and the third has a numeric one. Both carry 5 but cannot be listed,
  // while c carries 6, leaving a and b.
  const Rows rows = rows_of({R"({"pr_number":5})", R"({"id":"a","pr_number":5})", R"({"id":3,"pr_number":5})",
                             R"({"id":"b","additional_prs":[{"number":5}]})", R"({"id":"c","pr_number":6})"});
  EXPECT_EQ(carrier_ids(rows, 5, std::nullopt), (std::vector<std::string>{"a", "b"}));
}

// Only the still-open row of exactly that session, phase, harness and start is taken back.
TEST(SessionRows, OpenRowMatchIsExact) {
  // Each decoy differs from the target at index 4 in one respect: the start second, a null
  // `ended_at` key, a missing harness, not being an object, or the phase. The null end matters
  // because a row counts as open here only when the key is absent.
  Rows rows = rows_of({R"({"id":"n","sessions":[
      {"phase":"execute","harness":"h","session_id":"s","started_at":"2025-03-01T10:00:01Z"},
      {"phase":"execute","harness":"h","session_id":"s","started_at":"2025-03-01T10:00:00Z","ended_at":null},
      {"phase":"execute","session_id":"s","started_at":"2025-03-01T10:00:00Z"},
      "junk",
      {"phase":"execute","harness":"h","session_id":"s","started_at":"2025-03-01T10:00:00Z"},
      {"phase":"review","harness":"h","session_id":"s","started_at":"2025-03-01T10:00:00Z"}]})"});
  // Copied before the call, since the removal edits the list in place.
  const Json before = rows[0]["sessions"];
  auto removed = session_remove_open(rows, "n", "execute", "h", "s", "2025-03-01T10:00:00Z");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::make_pair(true, true));
  Json want = Json::array();
  for (size_t i = 0; i < before.size(); ++i)
    if (i != 4) want.push_back(before[i]);
  EXPECT_EQ(rows[0]["sessions"], want);
  // A repeat finds the node but no open row, hence (true, false) and not a refusal.
  auto none = session_remove_open(rows, "n", "execute", "h", "s", "2025-03-01T10:00:00Z");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::make_pair(true, false));
}

TEST(SessionRows, MergeGrantKeys) {
  auto extra = session_row("execute", "h", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           Json::parse(R"({"approved":true,"source":"x","zeta":1,"alpha":2})"));
  ASSERT_FALSE(extra);
  // The unknown keys appear in the order they were given, zeta before alpha, not sorted.
  EXPECT_EQ(extra.error().message(), R"(merge_grant carries unknown keys: ["zeta", "alpha"])");
}

}  // namespace
}  // namespace jiv::graph_keeper
