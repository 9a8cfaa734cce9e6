/*
 * Checks the row indexes on mixed input: ids that are not text, rows that are not objects, and ids
 * that occur twice. The rung tests write real plan files into the test tree, because a rung is
 * read from the plan a row points at. The last rung test goes a step further and feeds both rung
 * maps to the graph store, to prove that the smaller one leads to the same statuses.
 */
#include "merge/holds/row_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/graph_store.h"

namespace jiv::merge_hold {
namespace {

using json_text::Json;

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json row(const char* text) { return *json_text::parse(text); }

TEST(RowsById, TextIdsInByteOrderTheLaterRowWinning) {
  const std::vector<Json> rows{row(R"({"id":"b","v":1})"), row(R"({"id":7,"v":2})"), row(R"({"v":3})"),
                               row(R"({"id":"a","v":4})"), row(R"({"id":"b","v":5})"), row(R"({"id":"B","v":6})"),
                               row(R"(["id","c"])"), row(R"({"id":null})")};
  auto index = rows_by_id(rows);
  std::vector<std::string> keys;
  for (const auto& [id, r] : index) keys.push_back(id);
  // Byte order puts the capital B (0x42) before a (0x61). The rows with a number, a null or no id,
  // and the array, leave no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(index.at("b")["v"], 5);
  EXPECT_EQ(index.at("a")["v"], 4);
  EXPECT_TRUE(rows_by_id({}).empty());
  EXPECT_TRUE(plan_rungs_by_id({}).empty());
}

TEST(PlanRungsById, EachIdsRungUnderTheSameRules) {
  const auto plan = jiv::testing::tree() / "plan.md";
  jiv::testing::write_file(plan, "---\nstatus: done\n---\nbody\n");
  const std::vector<Json> rows{
      Json{{"id", "p"}, {"plan_path", (jiv::testing::tree() / "missing.md").string()}},
      Json{{"id", "q"}},
      Json{{"id", 3}, {"plan_path", plan.string()}},
      Json{{"id", "p"}, {"plan_path", plan.string()}},
  };
  auto rungs = plan_rungs_by_id(rows);
  // Four rows give two entries: the numeric id is skipped, and the second p replaces the first,
  // whose plan file does not exist.
  ASSERT_EQ(rungs.size(), 2u);
  EXPECT_EQ(rungs.at("p"), "done");
  EXPECT_EQ(rungs.at("q"), "none");
}

TEST(PlannedRungsById, RecomputesEveryStatusAsTheWholeMapDoes) {
  const auto done = jiv::testing::tree() / "done.md";
  const auto design = jiv::testing::tree() / "design.md";
  jiv::testing::write_file(done, "---\nstatus: done\n---\nbody\n");
  jiv::testing::write_file(design, "---\nstatus: design\n---\nbody\n");
  const std::string missing = (jiv::testing::tree() / "missing.md").string();
  // Rows without a plan among rows with one: a plan that reads, one that does
  // not exist, a relative plan without a checkout, an id met first with a plan
  // and then without one (and the other way round), a row that is no longer open.
  const std::vector<Json> rows{
      Json{{"id", "a"}, {"status", "ready"}},
      Json{{"id", "b"}, {"status", "ready"}, {"plan_path", done.string()}},
      Json{{"id", "c"}, {"status", "idea"}, {"plan_path", design.string() + "#top"}},
      Json{{"id", "d"}, {"status", "ready"}, {"plan_path", missing}},
      Json{{"id", "e"}, {"status", "ready"}, {"plan_path", "rel.md"}},
      Json{{"id", "f"}, {"status", "idea"}, {"plan_path", design.string()}},
      Json{{"id", "f"}, {"status", "ready"}},
      Json{{"id", "g"}, {"status", "ready"}},
      Json{{"id", "g"}, {"status", "idea"}, {"plan_path", done.string()}},
      Json{{"id", "h"}, {"status", "done"}, {"completed_at", "2026-01-01T00:00:00Z"}, {"plan_path", design.string()}},
      Json{{"id", 9}, {"status", "ready"}, {"plan_path", done.string()}},
      Json{{"id", "i"}, {"status", "ready"}, {"plan_path", ""}},
  };
  const auto whole = plan_rungs_by_id(rows);
  const auto planned = planned_rungs_by_id(rows);
  std::vector<std::string> kept;
  for (const auto& [id, rung] : planned) {
    kept.push_back(id);
    EXPECT_EQ(rung, whole.at(id)) << id;
  }
  // A plan that is missing (d) or relative without a checkout (e) still has a rung other than
  // "none", so it stays. Left out are a and i, which have no plan path or an empty one, and f,
  // whose later row dropped its plan; g gained one and is kept.
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "c", "d", "e", "g", "h"}));
  for (const auto& [id, rung] : whole) {
    // The other half of the contract: an id may be absent only if its rung is "none", because that
    // is how the store reads an absent id.
    if (!planned.count(id)) {
      EXPECT_EQ(rung, "none") << id;
    }
  }

  // The recompute changes rows in place, so each map gets its own copy of the same input.
  graph_store::Rows by_whole = rows, by_planned = rows;
  graph_store::recompute_statuses_with_plan_rungs(by_whole, &whole);
  graph_store::recompute_statuses_with_plan_rungs(by_planned, &planned);
  ASSERT_EQ(by_planned.size(), by_whole.size());
  // Comparing row by row as text catches a difference in any member, not just the status, and the
  // index names the row.
  for (std::size_t i = 0; i < by_whole.size(); ++i) EXPECT_EQ(by_planned[i].dump(), by_whole[i].dump()) << i;
  EXPECT_TRUE(planned_rungs_by_id({}).empty());
}

TEST(QuestionEvidenceKeys, PrefixedInInputOrder) {
  EXPECT_EQ(question_evidence_keys({"q2", "q1"}), (std::vector<std::string>{"question:q2", "question:q1"}));
  EXPECT_TRUE(question_evidence_keys({}).empty());
}

}  // namespace
}  // namespace jiv::merge_hold
