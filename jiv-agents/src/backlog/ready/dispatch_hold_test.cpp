/*
 * Tests dispatch holds in layers: validation of one block, the walk that finds the nearest holder,
 * its limit of 64 rows, plan holds against row holds, and the plan cache of a pass. Block tests
 * pass in a fixed day. The walk and plan tests run against the real date, so their holds carry a
 * review date in 2999, which keeps the notice of a passed review out of the results.
 */
#include "backlog/ready/dispatch_hold.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/ready/plan_rung.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog_ready {
namespace {

using json_text::Json;
using namespace std::chrono;

// The day handed to `hold_block_read`; the other entry points take the current UTC date
// themselves.
constexpr year_month_day kToday{year(2026), month(3), day(10)};

// A complete block that is valid when `review_on` is a date and `reason` is not blank. The cases
// spoil one part of it at a time, or two to show which is reported.
Json block(const std::string& review_on, const std::string& reason = "wait for the release") {
  return Json{{"reason", reason}, {"release_when", "v2 ships"}, {"set_by", "operator"}, {"review_on", review_on}};
}

// Fixes the notes and the order in which faults are found. "blank reason beats a bad date" has two
// faults and must report the first one checked. A review date equal to today carries no notice,
// one a day earlier does, and both stay active.
TEST(DispatchHold, BlocksAreValidatedInOrder) {
  struct Case {
    std::string name;
    Json block;
    HoldState state;
    std::string note, review_on;
  };
  Json no_review = block("2026-03-10");
  no_review.erase("review_on");
  // A number is treated like an absent date: both give the note that review_on is missing.
  Json numeric_review = block("2026-03-10");
  numeric_review["review_on"] = 20260310;
  Json numeric_setter = block("2026-03-10");
  numeric_setter["set_by"] = 7;
  const std::string blank = "dispatch_hold is invalid: a required field is missing or blank";
  const std::string not_date = "dispatch_hold is invalid: review_on is not a date";
  const std::vector<Case> cases = {
      {"today", block("2026-03-10"), HoldState::active, "", "2026-03-10"},
      {"yesterday", block("2026-03-09"), HoldState::active, "review date 2026-03-09 has passed; hold remains active",
       "2026-03-09"},
      {"padded date", block("  2026-03-11 "), HoldState::active, "", "2026-03-11"},
      {"blank reason", block("2026-03-10", "   "), HoldState::invalid, blank, ""},
      {"blank reason beats a bad date", block("2026-13-01", "   "), HoldState::invalid, blank, ""},
      {"setter not a string", numeric_setter, HoldState::invalid, blank, ""},
      {"month 13", block("2026-13-01"), HoldState::invalid, not_date, ""},
      {"february 30", block("2026-02-30"), HoldState::invalid, not_date, ""},
      {"words", block("next tuesday"), HoldState::invalid, not_date, ""},
      {"missing review", no_review, HoldState::invalid, "dispatch_hold is invalid: review_on is missing", ""},
      {"numeric review", numeric_review, HoldState::invalid, "dispatch_hold is invalid: review_on is missing", ""},
      {"a list", Json::array({"reason"}), HoldState::invalid, "dispatch_hold is invalid: not a mapping", ""},
      {"null", Json(nullptr), HoldState::invalid, "dispatch_hold is invalid: not a mapping", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hold_block_read(c.block, kToday);
    EXPECT_EQ(r.hold_state, c.state);
    EXPECT_EQ(r.hold_note, c.note);
    EXPECT_EQ(r.review_on, c.review_on);
    // An invalid read must leave the texts empty, even when the block had a good reason.
    EXPECT_EQ(r.reason, c.state == HoldState::active ? "wait for the release" : "");
  }
}

// Rows by id, as the graph read indexes them.
std::map<std::string, Json> index_of(const std::vector<Json>& rows) {
  // Rows need a string id here, and a repeated id would keep the last row.
  std::map<std::string, Json> out;
  for (const auto& r : rows) out[r["id"].get<std::string>()] = r;
  return out;
}

// In "parent before the container's container" the walk takes t, then c and p, and only then cc.
// The malformed block on p therefore wins over the valid one on cc, and the verdict is false. In
// the cycle, b leads back to t, which was already visited, so the walk ends with nothing.
TEST(DispatchHold, TheNearestHoldOverTheNodeWins) {
  const Json hold = block("2999-01-01");
  struct Case {
    std::string name;
    std::vector<Json> rows;  // the first is the node asked about
    std::optional<std::pair<std::string, bool>> verdict;
  };
  const std::vector<Case> cases = {
      {"own hold", {{{"id", "t"}, {"dispatch_hold", hold}}}, std::make_pair("dispatch-hold:t", true)},
      {"null block holds nothing", {{{"id", "t"}, {"dispatch_hold", nullptr}}}, std::nullopt},
      {"held container",
       {{{"id", "t"}, {"contained_in", "c"}}, {{"id", "c"}, {"dispatch_hold", hold}}},
       std::make_pair("dispatch-hold:c", true)},
      {"held grandparent",
       {{{"id", "t"}, {"parent", "p"}}, {{"id", "p"}, {"parent", "g"}}, {{"id", "g"}, {"dispatch_hold", hold}}},
       std::make_pair("dispatch-hold:g", true)},
      {"container before parent",
       {{{"id", "t"}, {"parent", "p"}, {"contained_in", "c"}},
        {{"id", "p"}, {"dispatch_hold", hold}},
        {{"id", "c"}, {"dispatch_hold", hold}}},
       std::make_pair("dispatch-hold:c", true)},
      {"parent before the container's container",
       {{{"id", "t"}, {"parent", "p"}, {"contained_in", "c"}},
        {{"id", "c"}, {"contained_in", "cc"}},
        {{"id", "cc"}, {"dispatch_hold", hold}},
        {{"id", "p"}, {"dispatch_hold", Json::array()}}},
       std::make_pair("dispatch-hold-invalid:p", false)},
      {"cycle without a hold",
       {{{"id", "t"}, {"parent", "a"}}, {{"id", "a"}, {"parent", "b"}}, {{"id", "b"}, {"parent", "t"}}},
       std::nullopt},
      {"missing parent ends the branch", {{{"id", "t"}, {"parent", "gone"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index holds copies, so the starting row and its entry in the index are different
    // objects. A cycle back to it is recognised by id.
    EXPECT_EQ(dispatch_hold_verdict(c.rows[0], index_of(c.rows)), c.verdict);
  }
  // A row that is not an object has no verdict, and no error either.
  EXPECT_EQ(dispatch_hold_verdict(Json::array(), RowIndex{}), std::nullopt);
  EXPECT_EQ(dispatch_hold(Json{{"id", "t"}, {"dispatch_hold", Json::array()}}), HoldState::invalid);
  EXPECT_EQ(dispatch_hold(Json{{"id", "t"}}), HoldState::none);
}

TEST(DispatchHold, TheWalkStopsAfterSixtyFourRows) {
  // A chain whose only hold is on its top row, `depth` rows above the node.
  auto chain = [](int depth) {
    std::vector<Json> rows;
    // Makes depth + 1 rows, n0 to n<depth>, each naming the next as its parent. chain(63) has 64
    // rows and chain(64) has 65.
    for (int i = 0; i <= depth; ++i) {
      Json r{{"id", "n" + std::to_string(i)}};
      if (i < depth) r["parent"] = "n" + std::to_string(i + 1);
      else r["dispatch_hold"] = block("2999-01-01");
      rows.push_back(r);
    }
    return rows;
  };
  auto reach = chain(63);  // the holder is the 64th row taken
  EXPECT_EQ(dispatch_hold_verdict(reach[0], index_of(reach)), std::make_pair(std::string("dispatch-hold:n63"), true));
  auto beyond = chain(64);
  // The holder n64 would be the 65th row taken, so the walk ends without finding it.
  EXPECT_EQ(dispatch_hold_verdict(beyond[0], index_of(beyond)), std::nullopt);
  auto receipt = hold_verdict_receipt(reach[0], index_of(reach));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->holder_id, "n63");
  EXPECT_EQ(receipt->set_by, "operator");
  EXPECT_EQ(receipt->release_when, "v2 ships");
}

// A plan document whose front matter is `frontmatter` (no fence when empty).
std::string plan_at(const std::string& name, const std::string& frontmatter) {
  // Writing here also makes the "plans" directory exist, which the case of the missing file relies
  // on.
  const auto path = jiv::testing::tree() / "plans" / name;
  jiv::testing::write_file(path, frontmatter.empty() ? "# no front matter\n" : "---\n" + frontmatter + "---\nbody\n");
  return path.string();
}

// The plan is asked first, and the row's own block counts only when the plan has no hold. A plan
// that is missing, unreadable or has a null hold is invalid and masks a valid row block, so a
// broken plan does not fall back to the row.
TEST(DispatchHold, APlanHoldMasksTheRowHold) {
  const std::string held = "dispatch_hold:\n  reason: wait\n  release_when: v2 ships\n  set_by: planner\n"
                           "  review_on: '2999-01-01'\n";
  // Neither file exists. Only the directory differs: "plans" is there, which makes the hold
  // invalid, while "nowhere" is not, which means no hold.
  const auto missing = (jiv::testing::tree() / "plans" / "gone.md").string();
  const auto absent_dir = (jiv::testing::tree() / "nowhere" / "gone.md").string();
  struct Case {
    std::string name, plan_path;
    bool row_hold;
    HoldState state;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"plan hold", plan_at("held.md", held), false, HoldState::active, ""},
      {"plan hold beside a row hold", plan_at("held2.md", held), true, HoldState::active, ""},
      {"null plan hold masks a valid row hold", plan_at("null.md", "dispatch_hold: null\n"), true,
       HoldState::invalid, "dispatch_hold is invalid: not a mapping"},
      {"plan without a hold leaves the row's", plan_at("plain.md", "status: ready\n"), true, HoldState::active, ""},
      {"no fence, no plan hold", plan_at("nofence.md", ""), false, HoldState::none, ""},
      {"missing file in an existing directory", missing, true, HoldState::invalid,
       "plan file is missing under its existing plan root: " + missing},
      {"directory missing holds nothing", absent_dir, false, HoldState::none, ""},
      {"unreadable front matter", plan_at("open.md", "status: [\n"), true, HoldState::invalid,
       "plan frontmatter is unreadable: " + (jiv::testing::tree() / "plans" / "open.md").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json row{{"id", "t"}, {"plan_path", c.plan_path}};
    if (c.row_hold) row["dispatch_hold"] = block("2999-01-01");
    EXPECT_EQ(dispatch_hold(row), c.state);
    // With an empty index the walk sees only the node, so its verdict must agree with
    // `dispatch_hold`.
    auto v = hold_verdict_receipt(row, RowIndex{});
    ASSERT_EQ(v.has_value(), c.state != HoldState::none);
    if (v) {
      EXPECT_EQ(v->hold_note, c.note);
      EXPECT_EQ(v->is_active, c.state == HoldState::active);
      // The setter shows which block was used: "planner" is written only in the plans and
      // "operator" only in the row. An invalid hold has no setter.
      EXPECT_EQ(v->set_by, c.state != HoldState::active ? "" : (c.name.starts_with("plan hold") ? "planner" : "operator"));
    }
  }
}

// Within a pass a plan edited halfway must not give two different answers for the same node.
TEST(DispatchHold, OnePassReadsEachPlanOnce) {
  const std::string path = plan_at("moving.md", "status: ready\n");
  Json row{{"id", "t"}, {"plan_path", path}};
  PlanReads reads;
  EXPECT_EQ(dispatch_hold_verdict(row, RowIndex{}, &reads), std::nullopt);
  // The edit turns a plan without a hold into one with a malformed hold, so the two versions give
  // different verdicts.
  plan_at("moving.md", "dispatch_hold: []\n");
  // The pass keeps the version it read first; a fresh read sees the edit.
  EXPECT_EQ(dispatch_hold_verdict(row, RowIndex{}, &reads), std::nullopt);
  // Without a shared cache the plan is read again, and the empty list counts as an invalid hold.
  EXPECT_EQ(dispatch_hold_verdict(row, RowIndex{}), std::make_pair(std::string("dispatch-hold-invalid:t"), false));
}

}  // namespace
}  // namespace jiv::backlog_ready
