// The reconcile legs re-check each row of the attempt before they bind, mark or
// report, and write (or not) as each leg's rule says.

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/writes/reconcile_legs.h"

namespace reconcile_legs_test {

namespace rc = jiv::backlog::reconcile_cli;
namespace gs = jiv::graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;

// Takes the text of a JSON array and copies its elements into rows in their order, so a test can
// state its graph inline.
Rows parse_rows(const char* text) {
  Rows rows;
  for (auto& r : Json::parse(text)) rows.push_back(r);
  return rows;
}

// Binds each item's node to the PR in the rows, as the binding rules would,
// and counts its calls; refuses when told to.
struct FakeBinder {
  int calls = 0;
  std::optional<std::string> refusal;
  // The returned function holds `this`, so the binder must outlive the step, and copies of the
  // function all count on the same `calls`.
  rc::BindRows fn() {
    return [this](Rows& rows, const std::vector<Json>& items, std::int64_t pr, const std::optional<std::string>& url,
                  const std::optional<std::string>&, bool) {
      ++calls;
      rc::BindResult r;
      if (refusal) {
        r.status = "refused";
        r.refusal = refusal;
        return r;
      }
      r.status = "bound";
      for (const auto& it : items) {
        std::string id = it.value("node_id", "");
        // An id without a row is left out of `bound`, so the answer can be "bound" with an empty
        // list.
        if (Json* row = gs::find_row(rows, id)) {
          (*row)["pr_number"] = pr;
          (*row)["pr_url"] = url ? Json(*url) : Json(nullptr);
          r.bound.push_back(id);
        }
      }
      return r;
    };
  }
};

TEST(RevertLeg, MarksOnceAndWritesEvenWhenNothingChanged) {
  Rows rows = parse_rows(R"([{"id":"a","reverted":true},{"id":"b","reverted":false,"z":1},{"id":"c"}])");
  // The four ids cover a row marked already, one holding false, one without the member, and one
  // with no row, which must be skipped without an error.
  ASSERT_OK_AND_ASSIGN(auto answer, rc::revert_leg({{"a", 1}, {"b", 2}, {"c", 3}, {"gone", 4}})(rows));
  EXPECT_EQ(answer, gs::StepAnswer::write);
  EXPECT_EQ(rows[0].dump(), R"({"id":"a","reverted":true})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"b","reverted":true,"z":1})");  // replaced in place
  EXPECT_EQ(rows[2].dump(), R"({"id":"c","reverted":true})");
}

TEST(ClaimBinding, ARefusalWritesNothingAndBindingNothingStillWrites) {
  Rows rows = parse_rows(R"([{"id":"a"}])");
  FakeBinder refuse;
  refuse.refusal = "two claims name one PR";
  // The report starts with stale values in both slots, so the checks below show that the step
  // replaces them even when it refuses.
  rc::ClaimReport report{std::string("stale"), {"stale"}};
  ASSERT_OK_AND_ASSIGN(
      auto a, rc::bind_claims({}, 5, "https://github.com/o/r/pull/5", std::nullopt, refuse.fn(), report)(rows));
  EXPECT_EQ(a, gs::StepAnswer::no_change);
  EXPECT_EQ(report.refusal, "two claims name one PR");
  EXPECT_TRUE(report.bound_ids.empty());

  FakeBinder bind;
  // The same report is used again: the refusal of the first step must be gone after this one. With
  // no items nothing is bound, yet the answer is write.
  ASSERT_OK_AND_ASSIGN(auto b, rc::bind_claims({}, 5, "u", std::nullopt, bind.fn(), report)(rows));
  EXPECT_EQ(b, gs::StepAnswer::write);
  EXPECT_EQ(report.refusal, std::nullopt);
  EXPECT_TRUE(report.bound_ids.empty());
}

TEST(HealsLeg, SkipsDuplicatesClosedAndAlreadyBoundNodes) {
  Rows rows = parse_rows(
      R"([{"id":"twice"},{"id":"closed","completed_at":"2025-01-01"},{"id":"has","pr_number":3},{"id":"more","pr_number":3},{"id":"fresh"}])");
  FakeBinder bind;
  std::vector<Json> applied{Json("stale")};
  std::vector<rc::OpenBindingHeal> heals{
      {"twice", std::string("u1"), 1, false}, {"twice", std::string("u1"), 1, false},
      {"closed", std::nullopt, 2, false},     {"has", std::nullopt, 4, false},
      {"more", std::nullopt, 5, true},        {"fresh", std::nullopt, 6, false},
  };
  ASSERT_OK_AND_ASSIGN(auto answer, rc::heals_leg_persist(heals, bind.fn(), applied)(rows));
  EXPECT_EQ(answer, gs::StepAnswer::write);
  // Six heals lead to two calls. Both "twice" heals fall to the name count, "closed" to its
  // completion time, and "has" because it carries PR 3 and its heal may not add one. "more" also
  // carries PR 3 but may add, and "fresh" carries none.
  EXPECT_EQ(bind.calls, 2);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].dump(), R"({"node":"more","pr":5,"url":null})");
  EXPECT_EQ(applied[1].dump(), R"({"node":"fresh","pr":6,"url":null})");
  // Dropping a duplicate means neither copy binds, not that the first one wins.
  EXPECT_FALSE(rows[0].contains("pr_number"));
}

TEST(ReconcileLegs, RunOnTheStore) {
  jiv::graph_test::seed(parse_rows(R"([{"id":"a","title":"A"},{"id":"b","title":"B"}])"));
  ASSERT_OK(rc::run_revert_leg(graph(), {{"a", 0}}));
  FakeBinder bind;
  std::vector<Json> applied;
  rc::run_heals_leg(graph(), {{"b", std::string("https://github.com/o/r/pull/8"), 8, false}}, bind.fn(), applied);
  ASSERT_EQ(applied.size(), 1u);
  // The stale entry checks that the step empties the lists before it calls the close rules; the
  // lambda below looks at the list on entry.
  rc::CloseResult result{{"closed", {"stale"}}};
  int closes = 0;
  auto warning = rc::run_close_leg(
      graph(),
      [&](Rows& rows, rc::CloseResult& r) {
        ++closes;
        EXPECT_TRUE(r["closed"].empty());
        (void)rows;  // closes nothing; the rows are still written
      },
      result);
  EXPECT_EQ(warning, std::nullopt);
  EXPECT_EQ(closes, 1);
  // The rows are read back from the store, so these checks cover what the legs saved and not just
  // what they changed in memory.
  auto rows = gs::read_rows(graph());
  ASSERT_OK(rows);
  EXPECT_EQ((*gs::find_row(*rows, "a"))["reverted"], true);
  EXPECT_EQ((*gs::find_row(*rows, "b"))["pr_number"], 8);
}

}  // namespace reconcile_legs_test
