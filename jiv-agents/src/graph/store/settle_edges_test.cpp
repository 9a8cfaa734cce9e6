// Edge settling decides every edge against the rows as they were on entry and
// explains each edge it could not settle.

#include <gtest/gtest.h>

#include "graph/store/settle_edges.h"

namespace settle_edges_test {

namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;

// Keeps the array's order, which matters to the cases: when two rows share an id, the later one is
// the one found.
Rows parse_rows(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// The inputs and expectations are JSON texts, so a case reads as data. Receipts leave out the
// node, because the edges under test belong to n.
struct Case {
  const char* name;
  const char* rows;           // node "n" owns the edges under test
  const char* blocked_after;  // n's blocked_by afterwards
  const char* receipts;       // [[kind, blocker, reason] ...]
  // Kept apart from the receipts because the two can differ: a held edge produces a receipt, yet
  // the list is unchanged and n stays out of the map.
  bool in_settled_map;
};

TEST(SettleBlockedBy, EdgesArePrunedRewiredOrHeld) {
  // Two cases differ only in order. For ["a","b"], a is replaced while the new list is empty, so b
  // is added, and n's own b is then copied without a comparison, giving b twice. For ["b","a"], b
  // is already in the list when a's successor is compared with it, so it is not added again.
  const Case cases[] = {
      {"done blocker is pruned", R"([{"id":"n","blocked_by":["a"]},{"id":"a","completed_at":"2025-01-01"}])", "[]",
       R"([["blocked_by_pruned","a","blocker done"]])", true},
      {"done and superseded is pruned as done",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","completed_at":"x","superseded_by":"b"},{"id":"b"}])", "[]",
       R"([["blocked_by_pruned","a","blocker done"]])", true},
      {"superseded by a deferred live successor is rewired, not held",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","superseded_by":"b"},{"id":"b","status":"deferred"}])", R"(["b"])",
       R"([["blocked_by_rewired","a","blocker superseded; edge now names the live successor"]])", true},
      {"successor done is pruned naming it",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","superseded_by":"b"},{"id":"b","completed_at":"x"}])", "[]",
       R"([["blocked_by_pruned","a","superseded by b, which is done"]])", true},
      {"A then B where A is superseded by B gives B twice",
       R"([{"id":"n","blocked_by":["a","b"]},{"id":"a","superseded_by":"b"},{"id":"b"}])", R"(["b","b"])",
       R"([["blocked_by_rewired","a","blocker superseded; edge now names the live successor"]])", true},
      {"B then A gives B once", R"([{"id":"n","blocked_by":["b","a"]},{"id":"a","superseded_by":"b"},{"id":"b"}])",
       R"(["b"])", R"([["blocked_by_rewired","a","blocker superseded; edge now names the live successor"]])", true},
      {"missing and deferred blockers are held and the list kept",
       R"([{"id":"n","blocked_by":["gone","d"]},{"id":"d","deferred_at":"x"}])", R"(["gone","d"])",
       R"([["blocked_by_held","gone","blocker missing from graph"],["blocked_by_held","d","blocker deferred"]])",
       false},
      {"a broken chain is held at the failing id", R"([{"id":"n","blocked_by":["a"]},{"id":"a","superseded_by":"zz"}])",
       R"(["a"])", R"([["blocked_by_held","a","supersession chain stops at zz"]])", false},
      {"live edges give nothing", R"([{"id":"n","blocked_by":["a"]},{"id":"a"}])", R"(["a"])", "[]", false},
      {"a number survives the rewrite", R"([{"id":"n","blocked_by":[7,"a"]},{"id":"a","completed_at":"x"}])", "[7]",
       R"([["blocked_by_pruned","a","blocker done"]])", true},
      {"a finished row is not settled",
       R"([{"id":"n","completed_at":"x","blocked_by":["a"]},{"id":"a","completed_at":"x"}])", R"(["a"])", "[]", false},
      {"a row superseded but not verified is still open and settled",
       R"([{"id":"n","superseded_by":"m","supersession":{"verified_at":null},"blocked_by":["a"]},{"id":"m"},{"id":"a","completed_at":"x"}])",
       "[]", R"([["blocked_by_pruned","a","blocker done"]])", true},
      {"a verified supersession closes the row",
       R"([{"id":"n","superseded_by":"m","supersession":{"verified_at":"t"},"blocked_by":["a"]},{"id":"m"},{"id":"a","completed_at":"x"}])",
       R"(["a"])", "[]", false},
      {"a blocker listed before its node, and a later row of the same id wins",
       R"([{"id":"a"},{"id":"n","blocked_by":["a"]},{"id":"a","completed_at":"x"}])", "[]",
       R"([["blocked_by_pruned","a","blocker done"]])", true},
      {"a null completion or successor leaves the blocker live",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","completed_at":null,"superseded_by":null}])", R"(["a"])", "[]",
       false},
      {"a successor that is not a string leaves the blocker live, and a deferred status holds it",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","superseded_by":5,"status":"deferred"}])", R"(["a"])",
       R"([["blocked_by_held","a","blocker deferred"]])", false},
      {"an empty successor is a chain that stops at nothing",
       R"([{"id":"n","blocked_by":["a"]},{"id":"a","superseded_by":""}])", R"(["a"])",
       R"([["blocked_by_held","a","supersession chain stops at "]])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = gs::settle_blocked_by_edges(parse_rows(c.rows));
    // The list is checked in the returned rows, not only in the settled map, since the edits are
    // written to both.
    EXPECT_EQ((*gs::find_row(out.rows, "n"))["blocked_by"], Json::parse(c.blocked_after));
    Json want = Json::parse(c.receipts);
    // Stops the test on a different count, because the loop below indexes the receipts by the
    // expected positions.
    ASSERT_EQ(out.receipts.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(out.receipts[i]["kind"], want[i][0]);
      EXPECT_EQ(out.receipts[i]["node"], "n");
      EXPECT_EQ(out.receipts[i]["blocker"], want[i][1]);
      EXPECT_EQ(out.receipts[i]["reason"], want[i][2]);
    }
    // Has to come before the lookup below: operator[] on a map inserts a missing key, so asking
    // afterwards would find n in any case.
    EXPECT_EQ(out.settled.count("n"), c.in_settled_map ? 1u : 0u);
    if (c.in_settled_map) {
      EXPECT_EQ(out.settled["n"], Json::parse(c.blocked_after));
    }
  }
}

// The edge from n to m is live and gives no receipt, while x is replaced by y. Row m loses its
// only blocker in the same pass, but it is not completed by that, so n keeps m.
TEST(SettleBlockedBy, DecisionsReadTheRowsAsTheyWereOnEntry) {
  // m's blocker a is done; n's blocker is m. Pruning m's edge must not change
  // what n sees, and receipts come in row order, then element order.
  auto out = gs::settle_blocked_by_edges(parse_rows(
      R"([{"id":"n","blocked_by":["m","x"]},{"id":"m","blocked_by":["a"]},{"id":"a","completed_at":"t"},{"id":"x","superseded_by":"y"},{"id":"y"}])"));
  ASSERT_EQ(out.receipts.size(), 2u);
  EXPECT_EQ(out.receipts[0]["node"], "n");
  EXPECT_EQ(out.receipts[0]["kind"], "blocked_by_rewired");
  EXPECT_EQ(out.receipts[1]["node"], "m");
  // Compares the whole receipt as text, so an extra member would fail here, which the checks on
  // single members cannot notice.
  EXPECT_EQ(gs::to_python_json(out.receipts[1]),
            gs::to_python_json(
                Json::parse(R"({"kind":"blocked_by_pruned","node":"m","blocker":"a","reason":"blocker done"})")));
  EXPECT_EQ((*gs::find_row(out.rows, "n"))["blocked_by"], Json::parse(R"(["m","y"])"));
  // Only n and m own edges, and both lists changed; the rows a, x and y must not appear.
  EXPECT_EQ(out.settled.size(), 2u);
  // The map is sorted by node id, unlike the receipts, where n comes first because its row does.
  EXPECT_EQ(out.settled.begin()->first, "m");  // ordered by id
}

}  // namespace settle_edges_test
