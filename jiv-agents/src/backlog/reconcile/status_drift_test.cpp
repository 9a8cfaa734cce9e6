/*
 * Checks the drift list against statuses obtained by running the recomputation on a single row.
 * Rows are written as JSON text, parsed by one helper and handed to the function under test. The
 * cases cover which rows count, their order, the empty results and the unchanged input.
 */
#include "backlog/reconcile/status_drift.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::reconcile {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

graph_store::Rows drift_rows(const char* text) {
  auto doc = json_text::parse(text);
  EXPECT_TRUE(doc && doc->is_array()) << text;
  graph_store::Rows rows;
  for (const auto& r : *doc) rows.push_back(r);
  return rows;
}

// What the store's own derivation gives a row, so the cases below do not
// restate its rules: a node stored as "blocked" with nothing blocking it.
std::string derived_status(const char* row) {
  // The parsing helper takes an array, so the single row is wrapped in brackets and comes back as
  // rows[0].
  auto rows = drift_rows((std::string("[") + row + "]").c_str());
  graph_store::PlanRungs none;
  graph_store::recompute_statuses_with_plan_rungs(rows, &none);
  return rows[0].value("status", "");
}

TEST(StatusDrift, ListsDriftByteOrderedAndSkipsNamedBlocks) {
  const std::string fresh = derived_status(R"({"id":"ab-x","status":"blocked"})");
  ASSERT_NE(fresh, "blocked") << "the fixture needs a stored status the derivation changes";

  // ab-9, ab-10 and ab-13 name no blocker and drift; ab-14 has no status and the last id is a
  // number. ab-10 is listed before ab-9 because '1' sorts below '9'.
  auto drift = status_drift(drift_rows(R"([
      {"id":"ab-9","status":"blocked"},
      {"id":"ab-10","status":"blocked","blocked_by":[]},
      {"id":"ab-11","status":"blocked","blocked_by":["ab-9"]},
      {"id":"ab-12","status":"blocked","blocked_by":"ab-9"},
      {"id":"ab-13","status":"blocked","blocked_by":""},
      {"id":"ab-14"},
      {"id":7,"status":"blocked"}])"));
  EXPECT_EQ(drift, (std::vector<Triple>{{"ab-10", "blocked", fresh}, {"ab-13", "blocked", fresh},
                                        {"ab-9", "blocked", fresh}}));
}

TEST(StatusDrift, InStepRowsAndStatuslessGraphsGiveNothing) {
  const std::string fresh = derived_status(R"({"id":"ab-x","status":"blocked"})");
  std::string in_step = std::string(R"([{"id":"ab-1","status":")") + fresh + R"("}])";
  EXPECT_TRUE(status_drift(drift_rows(in_step.c_str())).empty());
  // A null status is not a string, so nothing is recorded and the function returns before it
  // recomputes.
  EXPECT_TRUE(status_drift(drift_rows(R"([{"id":"ab-1"},{"id":"ab-2","status":null}])")).empty());
  EXPECT_TRUE(status_drift({}).empty());
}

TEST(StatusDrift, ThePassRowsAreNotTouched) {
  auto rows = drift_rows(R"([{"id":"ab-9","status":"blocked"}])");
  auto copy = rows;
  (void)status_drift(rows);
  EXPECT_EQ(rows, copy);
}

}  // namespace
}  // namespace jiv::backlog::reconcile
