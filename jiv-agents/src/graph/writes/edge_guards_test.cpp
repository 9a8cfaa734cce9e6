// The edge guards refuse blocker and parent cycles and over-deep epics, and a
// containment release detaches exactly the pull requests shared with the container.

#include <gtest/gtest.h>

#include "graph/nodes/node_ref.h"
#include "graph/writes/edge_guards.h"

namespace edge_guards_test {

namespace nr = jiv::backlog::node_ref;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

// Turns a JSON array into rows in the same order, so `rows[0]` is the first object in the text.
Rows parse_rows(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Besides the plain refusals, the cases pin down some edges. A blocker named twice is accepted. A
// node without a row is unknown before it is a self-block. A loop between x and y passes because
// it never reaches n, and the number 5 in a blocker list is ignored. In the last case a is fine
// and the message names b, the first blocker that fails.
TEST(ValidateBlockers, Verdicts) {
  struct Case {
    const char* rows;
    std::vector<std::string> blockers;
    std::optional<std::string> message;
  } cases[] = {
      {R"([{"id":"n"},{"id":"a"}])", {"a", "a"}, std::nullopt},
      {R"([{"id":"n"}])", {"n"}, "Error: node cannot block itself (n)"},
      {R"([{"id":"a"}])", {"n"}, "Error: unknown blocker id 'n'"},
      {R"([{"id":"n"},{"id":"a","blocked_by":["b"]},{"id":"b","blocked_by":["n"]}])",
       {"a"},
       "Error: cycle detected - a (transitively) depends on n"},
      {R"([{"id":"n"},{"id":"x","blocked_by":["y"]},{"id":"y","blocked_by":["x",5]}])", {"x"}, std::nullopt},
      {R"([{"id":"n"},{"id":"a"},{"id":"b","blocked_by":["n"]}])",
       {"a", "b"},
       "Error: cycle detected - b (transitively) depends on n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(nr::validate_blockers(c.blockers, parse_rows(c.rows), "n"), c.message);
  }
}

// The third case ends at a parent id with no row and is no cycle. In the fourth the walk goes p,
// q, r and back to q: n is not part of that loop, yet the move is refused.
TEST(WouldCreateCycle, ParentWalks) {
  struct Case {
    const char* rows;
    const char* parent;
    bool cycle;
  } cases[] = {
      {R"([{"id":"n"}])", "n", true},
      {R"([{"id":"n"},{"id":"p","parent":"n"}])", "p", true},
      {R"([{"id":"n"},{"id":"p","parent":"gone"}])", "p", false},
      {R"([{"id":"n"},{"id":"p","parent":"q"},{"id":"q","parent":"r"},{"id":"r","parent":"q"}])", "p", true},
      {R"([{"id":"n"},{"id":"p","parent":"q"},{"id":"q"}])", "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(nr::would_create_cycle(parse_rows(c.rows), "n", c.parent), c.cycle);
  }
  // With no rows at all the answer is false, even though the new parent does not exist.
  EXPECT_FALSE(nr::would_create_cycle({}, "n", "p"));
}

// The second case places the too-high epic above the new parent and the third places it below the
// node, each with a row of no type in between. The last two show that the limit applies only when
// both the node and its new parent are epics.
TEST(EpicDepth, TwoLevelsAtMost) {
  struct Case {
    const char* name;
    const char* rows;
    const char* node;
    const char* parent;
    bool exceeds;
  } cases[] = {
      {"epic under a top-level epic", R"([{"id":"e","type":"epic"},{"id":"top","type":"epic"}])", "e", "top", false},
      {"epic under an epic whose grandparent is an epic",
       R"([{"id":"e","type":"epic"},{"id":"p","type":"epic","parent":"mid"},{"id":"mid","parent":"g"},{"id":"g","type":"epic"}])",
       "e", "p", true},
      {"epic holding an epic two levels down",
       R"([{"id":"e","type":"epic"},{"id":"k","parent":"e"},{"id":"kk","type":"epic","parent":"k"},{"id":"p","type":"epic"}])",
       "e", "p", true},
      {"a task under a chain of epics",
       R"([{"id":"t","type":"task"},{"id":"p","type":"epic","parent":"g"},{"id":"g","type":"epic"}])", "t", "p", false},
      {"Epic in capitals is no epic",
       R"([{"id":"e","type":"Epic"},{"id":"p","type":"epic","parent":"g"},{"id":"g","type":"epic"}])", "e", "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = parse_rows(c.rows);
    // The node's row still has its old parent link here, because the check is asked before the
    // edge is written.
    EXPECT_EQ(nr::would_exceed_epic_depth(rows, *gs::find_row(rows, c.node), *gs::find_row(rows, c.parent)), c.exceeds);
  }
}

// Each case compares the complete row after the release, so an unwanted change to a member shows
// too. Numbers are equal in the "another repository" case and only the repository keeps the pull
// request attached. In the last case "x" is dropped as no object, 7 is dropped as shared and 9
// stays because it has no URL.
TEST(ReleaseContained, DetachesSharedPullRequests) {
  struct Case {
    const char* name;
    const char* rows;
    const char* node_after;
  } cases[] = {
      {"no containment changes nothing", R"([{"id":"n","pr_number":5}])", R"({"id":"n","pr_number":5})"},
      {"missing container keeps the PR", R"([{"id":"n","contained_in":"gone","pr_number":5,"title":"t"}])",
       R"({"id":"n","title":"t","pr_number":5,"released_from":"gone"})"},
      {"same repository in other letter case is cleared",
       R"([{"id":"n","contained_in":"o","pr_number":5,"pr_url":"https://github.com/Acme/Web/pull/5","merge_status":"open"},{"id":"o","pr_number":5,"pr_url":"https://github.com/acme/web/pull/5"}])",
       R"({"id":"n","merge_status":null,"pr_number":null,"pr_url":null,"released_from":"o"})"},
      {"another repository is kept",
       R"([{"id":"n","contained_in":"o","pr_number":5,"pr_url":"https://github.com/acme/api/pull/5"},{"id":"o","pr_number":5,"pr_url":"https://github.com/acme/web/pull/5"}])",
       R"({"id":"n","pr_url":"https://github.com/acme/api/pull/5","pr_number":5,"released_from":"o"})"},
      {"no URLs on either side still match",
       R"([{"id":"n","contained_in":"o","pr_number":5},{"id":"o","pr_number":5}])",
       R"({"id":"n","pr_number":null,"pr_url":null,"merge_status":null,"released_from":"o"})"},
      {"additional PRs keep only the URL-less object",
       R"([{"id":"n","contained_in":"o","additional_prs":["x",{"number":9},{"number":7,"url":"https://github.com/acme/web/pull/7"}]},{"id":"o","pr_number":7,"pr_url":"https://github.com/acme/web/pull/7"}])",
       R"({"id":"n","additional_prs":[{"number":9}],"released_from":"o"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = parse_rows(c.rows);
    // No message means success, and that includes the first case, where the node has no container
    // and its row must come back unchanged.
    EXPECT_EQ(nr::release_contained(rows, "n"), std::nullopt);
    // Member order matters: the row's last member takes the removed one's place.
    EXPECT_EQ(rows[0].dump(), Json::parse(c.node_after).dump());
  }
  // The only refusal is an id without a row.
  Rows rows = parse_rows(R"([{"id":"a"}])");
  EXPECT_EQ(nr::release_contained(rows, "zz"), "no node resolves to 'zz'");
}

// The main pull request comes first, so number 7 keeps "u7" and the later entry with the URL
// "again" is skipped. The text "9" is not a number and does not use up the 9, which is taken from
// the next object with its URL. The float 3.0 is no integer and is left out, so two references
// remain.
TEST(PrRefs, PrimaryFirstEachNumberOnce) {
  auto refs = nr::node_pr_refs(Json::parse(
      R"({"pr_number":7,"pr_url":"u7","additional_prs":[{"number":7,"url":"again"},{"number":"9"},{"number":9,"url":"u9"},{"number":3.0}]})"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].number, 7);
  EXPECT_EQ(refs[0].url, "u7");
  EXPECT_EQ(refs[1].number, 9);
  EXPECT_EQ(refs[1].url, "u9");
}

}  // namespace edge_guards_test
