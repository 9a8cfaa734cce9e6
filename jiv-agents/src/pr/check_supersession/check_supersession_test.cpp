/*
 * Tests both functions with tables of JSON text: one pairs an entry with whether it is a failure,
 * the other pairs a list with what should be left of it. Rows are parsed and compared as JSON
 * values, so spacing does not matter but the order of array entries does.
 */
#include "pr/check_supersession/check_supersession.h"

#include <gtest/gtest.h>

namespace jiv::check_supersession {
namespace {

using Json = json_text::Json;

struct FailureCase {
  // Kept as JSON text so that a row can hold any value, including the bare string and the array at
  // the end of the table, which are not failures because they are not objects.
  const char* entry;
  bool failure;
};

TEST(IsFailure, DecidesByStatusThenBucketThenConclusion) {
  // The first two rows carry a failing conclusion or bucket but have not completed, so they are
  // false. An empty status counts as absent, so the fourth row is judged by its conclusion. A
  // "pass" bucket does not hide TIMED_OUT. An empty or numeric conclusion hands over to state,
  // while a usable "success" does not, so the ERROR beside it is ignored.
  const FailureCase cases[] = {
      {R"({"status":"in_progress","conclusion":"failure"})", false},
      {R"({"status":"QUEUED","bucket":"fail"})", false},
      {R"({"status":"completed","conclusion":"failure"})", true},
      {R"({"status":"","conclusion":"failure"})", true},
      {R"({"bucket":"FAIL"})", true},
      {R"({"bucket":"cancel"})", true},
      {R"({"bucket":"pass","conclusion":"TIMED_OUT"})", true},
      {R"({"bucket":"pass","conclusion":"success"})", false},
      {R"({"bucket":"pending"})", false},
      {R"({"conclusion":"","state":"ERROR"})", true},
      {R"({"conclusion":"success","state":"ERROR"})", false},
      {R"({"state":"FAILURE"})", true},
      {R"({"state":"SUCCESS"})", false},
      {R"({"conclusion":"startup_failure"})", true},
      {R"({"conclusion":"action_required"})", true},
      {R"({"conclusion":"stale"})", true},
      {R"({"conclusion":"cancelled"})", true},
      {R"({"conclusion":"neutral"})", false},
      {R"({"conclusion":"skipped"})", false},
      {R"({"conclusion":7,"state":"error"})", true},
      {R"({"state":""})", false},
      {R"({})", false},
      {R"("failure")", false},
      {R"(["failure"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_failure(Json::parse(c.entry)), c.failure) << c.entry;
  }
}

struct CollapseCase {
  // Names the rule that the row covers and is printed when the comparison fails.
  const char* what;
  const char* input;
  const char* expected;
};

// The member n has no effect on the merge; it marks which of several similar entries was kept.
// Short times such as T1 and T2 will do because timestamps are compared as bytes and not read as
// dates. Two entries without a time count as a tie, so the first stays unless only the second is a
// failure.
TEST(LatestPerName, CollapsesEachCheckToItsNewestRun) {
  // In the workflow row, null, "", absent and 5 all give one key, and the times rise from none to
  // T3, so n 4 is left. In the status row the empty name makes the first entry a status for ci/a;
  // T2 later replaces it in first place, while the check run named ci/a stays apart. In the row
  // with keyless entries the two a entries merge at the second place, and the others pass through,
  // the bare 7 included.
  const CollapseCase cases[] = {
      {"a later success replaces a failure at the failure's place",
       R"([{"name":"lint","workflow":"ci","startedAt":"2026-01-01T10:00:00Z","conclusion":"failure"},
           {"name":"unit","startedAt":"2026-01-01T10:00:00Z"},
           {"name":"lint","workflow":"ci","startedAt":"2026-01-01T11:00:00Z","conclusion":"success"}])",
       R"([{"name":"lint","workflow":"ci","startedAt":"2026-01-01T11:00:00Z","conclusion":"success"},
           {"name":"unit","startedAt":"2026-01-01T10:00:00Z"}])"},
      {"an older run after a newer one is dropped",
       R"([{"name":"a","startedAt":"2026-01-02"},{"name":"a","startedAt":"2026-01-01","bucket":"fail"}])",
       R"([{"name":"a","startedAt":"2026-01-02"}])"},
      {"a failure wins an equal timestamp (failure second)",
       R"([{"name":"a","startedAt":"T1","conclusion":"success"},{"name":"a","startedAt":"T1","conclusion":"failure"}])",
       R"([{"name":"a","startedAt":"T1","conclusion":"failure"}])"},
      {"a failure wins an equal timestamp (failure first)",
       R"([{"name":"a","startedAt":"T1","conclusion":"failure"},{"name":"a","startedAt":"T1","conclusion":"success"}])",
       R"([{"name":"a","startedAt":"T1","conclusion":"failure"}])"},
      {"of two failures with one timestamp the first stays",
       R"([{"name":"a","startedAt":"T1","conclusion":"failure","n":1},{"name":"a","startedAt":"T1","bucket":"fail","n":2}])",
       R"([{"name":"a","startedAt":"T1","conclusion":"failure","n":1}])"},
      {"no timestamps: the first stays",
       R"([{"name":"a","n":1},{"name":"a","n":2}])", R"([{"name":"a","n":1}])"},
      {"no timestamps: only the second failing replaces",
       R"([{"name":"a","n":1},{"name":"a","n":2,"state":"error"}])", R"([{"name":"a","n":2,"state":"error"}])"},
      {"createdAt stands in for an empty startedAt",
       R"([{"name":"a","startedAt":"","createdAt":"T2","n":1},{"name":"a","startedAt":"T1","n":2}])",
       R"([{"name":"a","startedAt":"","createdAt":"T2","n":1}])"},
      {"a prefix is the smaller timestamp",
       R"([{"name":"a","startedAt":"2026","n":1},{"name":"a","startedAt":"2026-01","n":2}])",
       R"([{"name":"a","startedAt":"2026-01","n":2}])"},
      {"two workflows keep two entries",
       R"([{"name":"a","workflow":"x"},{"name":"a","workflow":"y"}])",
       R"([{"name":"a","workflow":"x"},{"name":"a","workflow":"y"}])"},
      {"workflow null, absent, a number and \"\" are one check",
       R"([{"name":"a","workflow":null,"n":1},{"name":"a","workflow":"","startedAt":"T1","n":2},
           {"name":"a","startedAt":"T2","n":3},{"name":"a","workflow":5,"startedAt":"T3","n":4}])",
       R"([{"name":"a","workflow":5,"startedAt":"T3","n":4}])"},
      {"a status is keyed by its context, apart from a check run of that text",
       R"([{"name":"","context":"ci/a","createdAt":"T1","state":"FAILURE"},{"name":"ci/a","startedAt":"T0"},
           {"context":"ci/a","createdAt":"T2","state":"SUCCESS"}])",
       R"([{"context":"ci/a","createdAt":"T2","state":"SUCCESS"},{"name":"ci/a","startedAt":"T0"}])"},
      {"entries with no key stay unmerged in place",
       R"([{"state":"x"},{"name":"a","n":1},{"name":""},{"name":"a","startedAt":"T","n":2},7])",
       R"([{"state":"x"},{"name":"a","startedAt":"T","n":2},{"name":""},7])"},
      {"names compare by bytes, so case makes two checks",
       R"([{"name":"Lint"},{"name":"lint"}])", R"([{"name":"Lint"},{"name":"lint"}])"},
      {"an empty array", "[]", "[]"},
      {"an object comes back unchanged", R"({"name":"a"})", R"({"name":"a"})"},
      {"a string comes back unchanged", R"("checks")", R"("checks")"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed, so a row whose value is not an array also shows that it comes back
    // equal to its input.
    EXPECT_EQ(latest_per_name(Json::parse(c.input)), Json::parse(c.expected)) << c.what;
  }
}

}  // namespace
}  // namespace jiv::check_supersession
