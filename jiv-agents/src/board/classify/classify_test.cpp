/*
 * Checks the verdicts on probes, claims and nodes, and the collecting and ordering of rows, using
 * small JSON literals and hand-built probes. Ages are passed in as plain numbers, so no test
 * depends on a clock or a real session. The larger tests are tables or one shared set of rows in
 * which each entry differs by the rule it exercises. Claims and children are handed over as
 * pointers, so the JSON they point to is kept in locals for the whole test.
 */
#include "board/classify/classify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::org_board::classify {
namespace {

using truth_record::TruthProbe;
using Strings = std::vector<std::string>;

// The parse result is dereferenced without a check, so each literal must be valid JSON.
Json j(const char* text) { return *json_text::parse(text); }

// Fields left out stay absent rather than zero, which matters because holder_reading treats an
// absent age as unknown and an age of 0 as live.
TruthProbe probe(std::string state, std::optional<std::string> reach = std::nullopt,
                 std::optional<double> age = std::nullopt, std::optional<std::string> basis = std::nullopt) {
  TruthProbe p;
  p.state = std::move(state);
  p.reachability = std::move(reach);
  p.last_activity_age_s = age;
  p.basis = std::move(basis);
  return p;
}

// Covers the three branches in turn: five probes without reachability, two that reachability
// settles alone, and four with "unknown", where basis and age decide together.
TEST(HolderReading, TheTwoHourLineAndWhatCannotTell) {
  using R = HolderReading;
  // The same age reads differently by branch. At 7200.0 a working session without reachability is
  // Live, but a silent one of unknown reachability is only Unmeasured. At 9000.0 the basis
  // "transcript" still proves nothing, since only "silent" and "stale-transcript" let age count.
  const struct {
    TruthProbe p;
    R want;
  } cases[] = {
      {probe("working", std::nullopt, 7200.0), R::Live},
      {probe("working", std::nullopt, 7200.5), R::Stalled},
      {probe("working"), R::Unmeasured},
      {probe("your-move", std::nullopt, 5.0), R::Live},
      {probe("exited", std::nullopt, 5.0), R::Stalled},
      {probe("exited", "reachable"), R::Live},
      {probe("working", "unreachable", 1.0), R::Stalled},
      {probe("working", "unknown", std::nullopt, "silent"), R::Unmeasured},
      {probe("working", "unknown", 7200.5, "stale-transcript"), R::Stalled},
      {probe("working", "unknown", 7200.0, "silent"), R::Unmeasured},
      {probe("working", "unknown", 9000.0, "transcript"), R::Unmeasured},
  };
  // The index is printed on failure because these cases carry no label.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(holder_reading(cases[i].p), cases[i].want) << i;
}

TEST(HolderReading, TokensDeadClaimsAndTheFold) {
  EXPECT_EQ(holder_token(j(R"({"holder":"claude:abc"})")), "abc");
  // Only the first colon splits, so later ones stay in the token.
  EXPECT_EQ(holder_token(j(R"({"holder":"a:b:c"})")), "b:c");
  EXPECT_EQ(holder_token(j(R"({"holder":"plain"})")), "plain");
  // A number is not text, so the token is empty rather than "7".
  EXPECT_EQ(holder_token(j(R"({"holder":7})")), "");

  // One token for each reading: "gone" is Stalled, "live" is Live, and "unsure" has neither
  // reachability nor age and so is Unmeasured.
  const HolderActivity activity{{"gone", probe("working", "unreachable")},
                                {"live", probe("working", "reachable")},
                                {"unsure", probe("working")}};
  EXPECT_TRUE(claim_is_dead(j(R"({"state":"stale","holder":"s:gone"})"), activity));
  // This holder has no colon, so the whole of it is the token.
  EXPECT_TRUE(claim_is_dead(j(R"({"state":"corrupted","holder":"gone"})"), activity));
  // The claim's own state must be stale or corrupted too; an unreachable holder alone does not
  // make it dead.
  EXPECT_FALSE(claim_is_dead(j(R"({"state":"live","holder":"s:gone"})"), activity));
  EXPECT_FALSE(claim_is_dead(j(R"({"state":"stale","holder":"s:nobody"})"), activity)) << "no probe, not dead";
  EXPECT_FALSE(claim_is_dead(j(R"({"state":"stale","holder":"s:live"})"), activity));

  using O = std::optional<std::string>;
  // No tokens gives nothing even though sessions were measured.
  EXPECT_EQ(fold_candidates({}, activity), O());
  // With an empty activity map the token cannot be judged, so the answer is doubt and not absence.
  EXPECT_EQ(fold_candidates({"gone"}, {}), O("unmeasured"));
  EXPECT_EQ(fold_candidates({"gone", "live"}, activity), O("active"));
  // A stalled token is conclusive but a missing probe is not, and the doubt wins.
  EXPECT_EQ(fold_candidates({"gone", "missing"}, activity), O("unmeasured"));
  // The doubtful token comes first, which shows that the fold does not stop before it finds the
  // live one.
  EXPECT_EQ(fold_candidates({"unsure", "live"}, activity), O("active"));
  // All stalled is the same result as no tokens, which is what lets node_driver move on to the
  // claim.
  EXPECT_EQ(fold_candidates({"gone", "gone"}, activity), O());
}

// Each row of the table changes one source, so that the first one to settle the verdict can be
// seen from the kind and from whether a claim comes back.
TEST(NodeDriver, FirstMatchWinsAcrossTheSources) {
  // "slow" has no reachability and is Stalled by age alone, 9000 against the limit of 7200, while
  // "gone" is Stalled by reachability.
  const HolderActivity activity{{"gone", probe("working", "unreachable")},
                                {"live", probe("working", "reachable")},
                                {"slow", probe("working", std::nullopt, 9000.0)}};
  // The four claims are for the same node and differ in state and holder. A stale one with an
  // unreachable holder is dead, a live one with the same holder is stalled, and "who" has no probe
  // at all.
  const Json stale_gone = j(R"({"key":"node:nd-1","holder":"claude:gone","state":"stale"})");
  const Json live_slow = j(R"({"key":"node:nd-1","holder":"claude:slow","state":"live"})");
  const Json live_gone = j(R"({"key":"node:nd-1","holder":"claude:gone","state":"live"})");
  const Json unprobed = j(R"({"key":"node:nd-1","holder":"claude:who","state":"live"})");
  // Lists a different node, so nd-1 that gets as far as the worked rows ends as "none".
  const SourceRead worked = SourceRead::read(j(R"([{"id":"nd-9","tokens":["live"]}])"));
  // A successful read of no rows, which is not the same as an absent or a failed source: the
  // search simply goes on.
  const SourceRead no_drivers = SourceRead::read(Json::array());
  const std::set<std::string> team{"nd-1"};
  const Json node = j(R"({"id":"nd-1","type":"task"})");
  const Json epic = j(R"({"id":"nd-1","type":"epic"})");
  const Json epic_pr = j(R"({"id":"nd-1","type":"epic","pr_number":4})");

  // In the case with a stalled driver, the row for "gone" folds to nothing, the claim by "slow" is
  // consulted next, and its 9000 seconds give "stalled" with the claim attached. The "ND-1" rows
  // show the two spellings rules: a driver row matches nd-1 ignoring case, a worked row does not.
  const struct {
    const char* label;
    Json node;
    const Json* claim;
    std::optional<std::set<std::string>> scope;
    std::optional<SourceRead> drivers;
    std::optional<SourceRead> worked;
    std::string kind;
    bool with_claim;
  } cases[] = {
      {"contained", j(R"({"id":"nd-1","contained_in":"nd-0"})"), &stale_gone, std::nullopt, no_drivers, worked,
       "active", false},
      {"contained teamed epic", j(R"({"id":"nd-1","type":"epic","contained_in":"nd-0"})"), nullptr, team,
       no_drivers, worked, "teamed", false},
      {"drivers failed, even claimed", node, &live_slow, std::nullopt, SourceRead::failed("registry"), worked,
       "unmeasured", false},
      {"a reachable driver", node, &live_slow, std::nullopt,
       SourceRead::read(j(R"([{"node":"ND-1","token":"live"}])")), worked, "active", false},
      {"drivers all stalled: the claim decides", node, &live_slow, std::nullopt,
       SourceRead::read(j(R"([{"node":"nd-1","token":"gone"}])")), worked, "stalled", true},
      {"claim without probe", node, &unprobed, std::nullopt, no_drivers, worked, "unmeasured", true},
      {"stale claim, unreachable holder", node, &stale_gone, std::nullopt, no_drivers, worked, "none", true},
      {"stale claim of a teamed epic", epic, &stale_gone, team, no_drivers, worked, "teamed", false},
      {"live claim, unreachable holder", node, &live_gone, std::nullopt, no_drivers, worked, "stalled", true},
      {"teamed epic, no claim", epic, nullptr, team, no_drivers, worked, "teamed", false},
      {"an epic with a PR is no teamed epic", epic_pr, nullptr, team, no_drivers,
       SourceRead::read(Json::array()), "none", false},
      {"in no source", node, nullptr, std::nullopt, no_drivers, worked, "none", false},
      {"worked failed", node, nullptr, std::nullopt, std::nullopt, SourceRead::failed("w"), "unmeasured", false},
      {"worked absent", node, nullptr, std::nullopt, std::nullopt, std::nullopt, "unmeasured", false},
      {"worked unmapped", node, nullptr, std::nullopt, std::nullopt,
       SourceRead::read(j(R"([{"id":"nd-1","tokens":["live"],"unmapped":true}])")), "unmeasured", false},
      {"worked empty tokens", node, nullptr, std::nullopt, std::nullopt,
       SourceRead::read(j(R"([{"id":"nd-1","tokens":[]}])")), "unmeasured", false},
      {"worked id compared exactly", node, nullptr, std::nullopt, std::nullopt,
       SourceRead::read(j(R"([{"id":"ND-1","tokens":["live"]}])")), "none", false},
      {"worked by a live token", node, nullptr, std::nullopt, std::nullopt,
       SourceRead::read(j(R"([{"id":"nd-1","tokens":[3,"live"]}])")), "active", false},
      {"worked by stalled tokens", node, nullptr, std::nullopt, std::nullopt,
       SourceRead::read(j(R"([{"id":"nd-1","tokens":["gone"]}])")), "none", false},
  };
  for (const auto& c : cases) {
    ClaimsByNode claims;
    // The key must be spelled exactly like the node's id, since the claims map is searched without
    // folding case.
    if (c.claim) claims["nd-1"] = c.claim;
    const auto got = node_driver(c.node, claims, activity, c.scope, c.worked, c.drivers);
    EXPECT_EQ(got.kind, c.kind) << c.label;
    // Compares addresses, so the verdict must hand back the very row the map points to and not a
    // copy.
    EXPECT_EQ(got.claim, c.with_claim ? c.claim : nullptr) << c.label;
  }
}

// Eleven claims meet seven graph rows, and each claim that drops out does so for a different
// reason.
TEST(ClaimedNodes, OpenClaimedNodesAndTheHoldersToCheck) {
  // x-6 can only be found by its slug, and its null superseded_by leaves it open, while the text
  // successor of nd-7 closes it.
  const std::vector<Json> graph{
      j(R"({"id":"nd-1","priority":"p1"})"),        j(R"({"id":"nd-2","priority":"p1"})"),
      j(R"({"id":"nd-3","priority":"p3"})"),        j(R"({"id":"nd-4","priority":"p0","status":"done"})"),
      j(R"({"id":"nd-5","priority":"p3","pr_number":5})"),
      j(R"({"id":"x-6","slug":"six","priority":"p1","superseded_by":null})"),
      j(R"({"id":"nd-7","superseded_by":"nd-1"})")};
  // The last four never yield a node: one is stale, one has nothing after "node:", one has a
  // capital N in its prefix and one has an empty holder. "suspect" on nd-5 is not stale, so that
  // claim counts.
  const SourceRead claims = SourceRead::read(j(R"([
      {"key":"node:ND-1","holder":"s:a","state":"live"},
      {"key":"node:nd-2","holder":"s:a","state":"live"},
      {"key":"node:nd-3","holder":"s:b","state":"live"},
      {"key":"node:nd-4","holder":"s:c","state":"live"},
      {"key":"node:nd-5","holder":"s:d","state":"suspect"},
      {"key":"node:six","holder":"s:e","state":"live"},
      {"key":"node:nd-7","holder":"s:f","state":"live"},
      {"key":"node:nd-8","holder":"s:g","state":"stale"},
      {"key":"node:","holder":"s:h","state":"live"},
      {"key":"Node:nd-3","holder":"s:i","state":"live"},
      {"key":"node:nd-3","holder":"","state":"live"}])"));
  const auto got = read_claimed_nodes(claims, graph);
  // s:a holds two p1 nodes but appears once. s:d is here for the pull request on a p3 node, and
  // s:b is not, because nd-3 is p3 without one.
  EXPECT_EQ(got.holders, (Strings{"s:a", "s:d", "s:e"}));
  ASSERT_TRUE(got.nodes.value);
  Strings ids;
  for (const auto& n : *got.nodes.value) ids.push_back(n["id"].get<std::string>());
  // nd-3 is listed although its holder is not checked, and "ND-1" found its row regardless of
  // case.
  EXPECT_EQ(ids, (Strings{"nd-1", "nd-2", "nd-3", "nd-5", "x-6"}));
  // The two spaces are right: the id between them is the empty text left after "node:".
  EXPECT_EQ(got.warnings, Strings{"stalled_holder:  unreadable: not found"});

  // The claims are readable here, so the error is the graph's own; in the next call the claims
  // error passes through unchanged.
  EXPECT_EQ(read_claimed_nodes(claims, std::nullopt).nodes.error, "backlog get: graph unreadable");
  const auto failed = read_claimed_nodes(SourceRead::failed("claims: no root"), graph);
  EXPECT_EQ(failed.nodes.error, "claims: no root");
  EXPECT_FALSE(failed.nodes.truncated);
  EXPECT_TRUE(failed.holders.empty());
  EXPECT_EQ(dead_claim_holders(SourceRead::failed("claims: no root")), Strings{});
  EXPECT_EQ(dead_claim_holders(claims), Strings{"s:g"});
  // The repeated holder is reported once, whichever of the two states it has, and the empty one is
  // dropped.
  EXPECT_EQ(dead_claim_holders(SourceRead::read(j(
                R"([{"holder":"s:x","state":"stale"},{"holder":"s:x","state":"corrupted"},{"holder":"","state":"stale"}])"))),
            Strings{"s:x"});
}

// The ids run from nd-1000 to nd-1024, so the first twenty end at nd-1019, the element checked at
// index 19.
TEST(ClaimedNodes, TwentyOfTwentyFiveAreLookedUp) {
  Json rows = Json::array();
  std::vector<Json> graph;
  for (int i = 0; i < 25; ++i) {
    const std::string id = "nd-" + std::to_string(1000 + i);
    rows.push_back(Json::object({{"key", "node:" + id}, {"holder", "s:" + id}, {"state", "live"}}));
    // Every claimed id is in the graph, so the cap is the only possible source of a warning.
    graph.push_back(Json::object({{"id", id}}));
  }
  const auto got = read_claimed_nodes(SourceRead::read(rows), graph);
  EXPECT_EQ(got.warnings, Strings{"stalled_holder: capped at 20 of 25 live claims"});
  EXPECT_EQ(got.nodes.value->size(), 20u);
  EXPECT_EQ((*got.nodes.value)[19]["id"], "nd-1019");
}

TEST(DriverRows, RowsOnOpenNodesWithAPrComeFirst) {
  // nd-2 and nd-5 have a pull request and still do not qualify, one for its superseded_by key and
  // the other for being done.
  const std::vector<Json> graph{j(R"({"id":"nd-1","pr_number":1})"),
                                j(R"({"id":"nd-2","pr_number":2,"superseded_by":null})"),
                                j(R"({"id":"nd-3"})"),
                                j(R"({"id":"nd-4","additional_prs":[{"number":4}]})"),
                                j(R"({"id":"nd-5","pr_number":5,"status":"done"})")};
  std::vector<Json> rows{j(R"({"node":"nd-2"})"), j(R"({"node":"nd-3"})"), j(R"({"node":"ND-1"})"),
                         j(R"({"name":"x"})"),    j(R"({"node":"nd-5"})"), j(R"({"node":"nd-4"})")};
  // A row without a node shows as "-", so its place can be checked as well.
  const auto order = [](const std::vector<Json>& rs) {
    Strings out;
    for (const auto& r : rs) out.push_back(r.value("node", "-"));
    return out;
  };
  // Sorts a copy, because rows must keep its first order for the comparison and for the second
  // call.
  auto unsorted = rows;
  sort_driver_rows_pr_first(unsorted, std::nullopt);
  EXPECT_EQ(order(unsorted), order(rows));
  sort_driver_rows_pr_first(rows, graph);
  // ND-1 and nd-4 move to the front in the order they had, and the other four follow in theirs:
  // nd-2, nd-3, the row without a node, nd-5.
  EXPECT_EQ(order(rows), (Strings{"ND-1", "nd-4", "nd-2", "nd-3", "-", "nd-5"}));
}

}  // namespace
}  // namespace jiv::org_board::classify

namespace jiv::org_board::classify {
namespace {

// Calls the walk on two trees, one with a superseded branch and one that loops.
TEST(SubtreeHeld, ALiveChildHoldsItsParentAndSupersededOnesNever) {
  const std::vector<Json> rows = {
      Json{{"id", "c1"}, {"parent", "P"}, {"status", "open"}},
      Json{{"id", "c2"}, {"parent", "P"}, {"status", "superseded"}},
      Json{{"id", "g1"}, {"parent", "c2"}, {"status", "open"}},
      Json{{"id", "x"}, {"parent", "y"}, {"status", "open"}},
      Json{{"id", "y"}, {"parent", "x"}, {"status", "open"}},
  };
  // The keys are lower case although the rows say "P", as the walk expects. The pointers are into
  // rows, which is const and so cannot move them.
  ChildrenByParent children;
  children["p"] = {&rows[0], &rows[1]};
  children["c2"] = {&rows[2]};
  children["y"] = {&rows[3]};
  children["x"] = {&rows[4]};
  const Json live_claim = Json{{"key", "node:c1"}, {"holder", "claude:s1"}, {"state", "live"}};
  const Json g_claim = Json{{"key", "node:g1"}, {"holder", "claude:s2"}, {"state", "live"}};
  TruthProbe working;
  working.state = "working";
  working.reachability = "reachable";
  const HolderActivity activity{{"s1", working}, {"s2", working}};
  // Both sources read as empty, so a child without a claim ends as "none" and cannot hold its
  // parent by doubt.
  const std::optional<SourceRead> worked = SourceRead::read(Json::array()), drivers = SourceRead::read(Json::array());
  std::set<std::string> visited;
  // c1 has a claim whose holder s1 is reachable, so node_driver returns "active" with that claim
  // and the walk stops there.
  EXPECT_TRUE(subtree_held("p", children, {{"c1", &live_claim}}, activity, std::nullopt, worked, drivers, visited));
  // Only the superseded child's grandchild is claimed: nothing holds the parent.
  visited.clear();
  // c1 is now unclaimed, and c2 is passed over before its child g1 is ever looked at, so the live
  // claim on g1 does not count.
  EXPECT_FALSE(subtree_held("p", children, {{"g1", &g_claim}}, activity, std::nullopt, worked, drivers, visited));
  // A cycle of parents ends the walk.
  visited.clear();
  // The walk goes from x to y and back to x, which is already in visited, so it returns false.
  EXPECT_FALSE(subtree_held("x", children, {}, activity, std::nullopt, worked, drivers, visited));
  visited.clear();
  // An empty id is refused before visited is touched.
  EXPECT_FALSE(subtree_held("", children, {}, activity, std::nullopt, worked, drivers, visited));
}

}  // namespace
}  // namespace jiv::org_board::classify
