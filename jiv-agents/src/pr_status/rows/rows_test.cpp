/*
 * Feeds small JSON literals and log lines to the row functions and compares the results with
 * literal expectations. Most tests loop over a local table of cases and stream the input into the
 * failure message, so a broken case names itself. The tables put fallback keys, wrong types, mixed
 * letter case and missing fields next to the plain cases. Tests share no state beyond the compiled
 * patterns and can run in any order.
 */
#include "pr_status/rows/rows.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"

namespace jiv::pr_status::rows {
namespace {

// A malformed literal makes parse throw, which fails the test instead of comparing a half-read
// value.
Json j(const char* text) { return Json::parse(text); }

TEST(CheckRunRow, CopiesTheRunAndNamesItsWorkflow) {
  // Id 11 occurs twice and the later name "CI again" wins. The id "12" is text and 13 has no name,
  // so both are left out.
  const WorkflowNames names = workflow_names(j(R"([{"id":11,"name":"CI"},{"id":"12","name":"x"},{"id":13},
                                                   {"id":11,"name":"CI again"},{"id":14,"name":"Docs"}])"));
  EXPECT_EQ(names, (WorkflowNames{{"11", "CI again"}, {"14", "Docs"}}));
  struct Case {
    const char* run;
    const char* row;
  };
  // The first case follows the whole path: the link holds run 14, which the table above names
  // "Docs". The later ones drop or spoil one input at a time and expect null for copied fields but
  // empty text for the link and the workflow.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"test","status":"completed","conclusion":"failure","started_at":"t0",
               "details_url":"https://github.com/o/r/actions/runs/14/job/9"})",
            R"({"name":"test","status":"completed","conclusion":"failure","startedAt":"t0",
                "detailsUrl":"https://github.com/o/r/actions/runs/14/job/9","workflow":"Docs"})"},
           // No link: empty link and workflow; a null conclusion stays null.
           {R"({"name":"lint","status":"queued","conclusion":null})",
            R"({"name":"lint","status":"queued","conclusion":null,"startedAt":null,"detailsUrl":"","workflow":""})"},
           // A run the scan did not list names no workflow; a link that is no text reads as empty.
           {R"({"name":"b","details_url":"https://github.com/o/r/actions/runs/99"})",
            R"({"name":"b","status":null,"conclusion":null,"startedAt":null,
                "detailsUrl":"https://github.com/o/r/actions/runs/99","workflow":""})"},
           {R"({"details_url":7})",
            R"({"name":null,"status":null,"conclusion":null,"startedAt":null,"detailsUrl":"","workflow":""})"},
           // A run relabelled as timed out keeps its time-out text last.
           {R"({"name":"slow","conclusion":"timed_out","timeout":"exceeded 60 minutes"})",
            R"({"name":"slow","status":null,"conclusion":"timed_out","startedAt":null,"detailsUrl":"",
                "workflow":"","timeout":"exceeded 60 minutes"})"},
       }) {
    // Comparing the dumped text also catches a surplus key, such as a null timeout on a run that
    // has none.
    EXPECT_EQ(check_run_row(j(c.run), names).dump(), j(c.row).dump()) << c.run;
  }
}

TEST(RollupRow, ShapesCheckRunsAndStatuses) {
  struct Case {
    const char* entry;
    const char* row;
  };
  // The third case leaves name, conclusion and startedAt empty, so context, state and createdAt
  // must step in. Cancelled, skipped and neutral get buckets of their own, and the state keeps the
  // letter case of the input. The in-progress entry with a "timed_out" conclusion expects
  // "pending": an unfinished status outweighs the outcome.
  for (const auto& c : std::vector<Case>{
           {R"({"name":"test","status":"COMPLETED","conclusion":"SUCCESS","startedAt":"t"})",
            R"({"name":"test","state":"SUCCESS","bucket":"pass","startedAt":"t","workflow":""})"},
           {R"({"context":"ci/ext","state":"failure","createdAt":"c"})",
            R"({"name":"ci/ext","state":"failure","bucket":"fail","startedAt":"c","workflow":""})"},
           {R"({"name":"","context":"ctx","conclusion":"","state":"PENDING","startedAt":"","createdAt":"c"})",
            R"({"name":"ctx","state":"PENDING","bucket":"pending","startedAt":"c","workflow":""})"},
           {R"({"name":"a","conclusion":"Skipped"})",
            R"({"name":"a","state":"Skipped","bucket":"skipping","startedAt":"","workflow":""})"},
           {R"({"name":"a","conclusion":"neutral"})",
            R"({"name":"a","state":"neutral","bucket":"skipping","startedAt":"","workflow":""})"},
           {R"({"name":"a","status":"completed","conclusion":"cancelled"})",
            R"({"name":"a","state":"cancelled","bucket":"cancel","startedAt":"","workflow":""})"},
           {R"({"name":"a","status":"completed","conclusion":"timed_out"})",
            R"({"name":"a","state":"timed_out","bucket":"fail","startedAt":"","workflow":""})"},
           {R"({"name":"a","conclusion":"STARTUP_FAILURE"})",
            R"({"name":"a","state":"STARTUP_FAILURE","bucket":"fail","startedAt":"","workflow":""})"},
           {R"({"name":"a","status":"in_progress","conclusion":"timed_out"})",
            R"({"name":"a","state":"timed_out","bucket":"pending","startedAt":"","workflow":""})"},
           {R"({})", R"({"name":"","state":"","bucket":"pending","startedAt":"","workflow":""})"},
       }) {
    EXPECT_EQ(rollup_row(j(c.entry)).dump(), j(c.row).dump()) << c.entry;
  }
  // Only the length is checked here, since the shape of a single row is covered by the table
  // above.
  EXPECT_EQ(status_ci_rows(j(R"([{"name":"x","conclusion":"success"},{"context":"y","state":"error"}])")).size(), 2u);
  EXPECT_EQ(status_ci_rows(j("{}")).dump(), "[]");
}

TEST(CoverageFilter, DropsOnlyTheSystemsOwnCoverageStatuses) {
  // Either key can carry the coverage name, so the third entry goes although it has no context.
  // The "-extra" name and the shorter "jiv/review" stay, which pins the comparison to whole texts
  // rather than prefixes.
  const Json entries = j(R"([{"context":"jiv/review-coverage","state":"success"},
                             {"context":"jiv/review-coverage-unavailable"},
                             {"name":"jiv/review-coverage"},
                             {"name":"jiv/review-coverage-extra"},
                             {"context":"jiv/review"},
                             {"name":"test","conclusion":"success"}])");
  EXPECT_EQ(without_coverage_statuses(entries).dump(),
            j(R"([{"name":"jiv/review-coverage-extra"},{"context":"jiv/review"},
                  {"name":"test","conclusion":"success"}])").dump());
  EXPECT_EQ(without_coverage_statuses(j(R"([{"context":"jiv/review-coverage"}])")).dump(), "[]");
}

TEST(UnreachedSteps, JobStepsAfterTheFailure) {
  // The upper-case "FAILURE" must still be found. Of the six steps behind it, "Post checkout" and
  // "Complete job" are bookkeeping, "report" ran, and two have no usable name, which leaves
  // "publish".
  EXPECT_EQ(unreached_job_steps(j(R"([{"name":"build","conclusion":"success"},
                                      {"name":"test","conclusion":"FAILURE"},
                                      {"name":"Post checkout","conclusion":"skipped"},
                                      {"name":"Complete job","conclusion":"skipped"},
                                      {"name":"publish","conclusion":"Skipped"},
                                      {"name":"report","conclusion":"success"},
                                      {"name":"","conclusion":"skipped"},
                                      {"conclusion":"skipped"}])")),
            (std::vector<std::string>{"publish"}));
  // A skipped step without any failure before it is not unreached work.
  EXPECT_TRUE(unreached_job_steps(j(R"([{"name":"a","conclusion":"skipped"}])")).empty());
  EXPECT_TRUE(unreached_job_steps(j("null")).empty());
}

TEST(UnreachedSteps, RunnerStepsPlannedAndNeverRun) {
  // Stamped and bare lines are mixed, so the stamp has to be removed before the patterns can match
  // at the line start. build and e2e are done, the latter by failing. unit is planned twice, and
  // its only other line has no duration.
  const std::vector<std::string> log = {
      "2026-01-01T00:00:00.123Z smoke: planned: build",
      "2026-01-01T00:00:00Z   smoke: planned: unit  ",
      "smoke: planned: e2e",
      "smoke: planned: unit",
      "2026-01-01T00:00:09Z smoke: pass 3.5s build",
      "smoke: fail 12s e2e",
      "smoke: pass fast unit",  // no duration: not a done line
  };
  // Both plans of unit remain, in planned order; the list is not reduced to distinct names.
  EXPECT_EQ(unreached_runner_steps(log), (std::vector<std::string>{"unit", "unit"}));
  // A runner that planned two and passed the first leaves the second.
  EXPECT_EQ(unreached_runner_steps({"smoke: planned: a", "smoke: planned: b", "smoke: pass 1s a"}),
            (std::vector<std::string>{"b"}));
  // A finished plan gives an empty list, whereas the log without a plan below gives nullopt.
  // Callers tell the two apart, so both are pinned.
  EXPECT_EQ(unreached_runner_steps({"smoke: planned: a", "smoke: pass 1s a"}), std::vector<std::string>{});
  EXPECT_EQ(unreached_runner_steps({"no runner here"}), std::nullopt);
}

TEST(LogPatterns, ContentAndTheLinkAndStepPatterns) {
  // The carriage return at the end goes along with the blanks, as in logs with Windows line ends.
  EXPECT_EQ(content("2026-01-01T10:11:12.5Z   error: x  \r"), "error: x");
  EXPECT_EQ(content("  plain line \t"), "plain line");
  // Only a stamp at the start is removed, once.
  EXPECT_EQ(content("2026-01-01T10:11:12Z 2026-01-01T10:11:13Z y"), "2026-01-01T10:11:13Z y");
  EXPECT_EQ(content("at 2026-01-01T10:11:12Z y"), "at 2026-01-01T10:11:12Z y");
  // The pattern may match in the middle of a line, and the parentheses around "fail-fast" are
  // optional, as the next case shows.
  EXPECT_EQ(capture(failing_step::re(), "x: step failed, stopping (fail-fast):  unit tests  "), "unit tests");
  EXPECT_EQ(capture(failing_step::re(), "step failed, stopping fail-fast: lint"), "lint");
  EXPECT_EQ(capture(actions_run_re::re(), "https://github.com/o/r/actions/runs/123/job/4"), "123");
  // An absent groups value means that the link must not match at all.
  struct Link {
    const char* url;
    std::optional<std::array<std::string, 3>> groups;
  };
  // The rejected links each miss one demand: a job part, a numeric run id, and an http or https
  // scheme. The accepted one with "?pr=3" shows that text behind the job id does no harm.
  for (const auto& c : std::vector<Link>{
           {"https://github.com/acme/app/actions/runs/17/job/42", std::array<std::string, 3>{"acme", "app", "42"}},
           {"http://ghe.local/o/r/actions/runs/1/job/7?pr=3", std::array<std::string, 3>{"o", "r", "7"}},
           {"https://github.com/acme/app/actions/runs/17", std::nullopt},
           {"https://github.com/acme/app/actions/runs/x/job/42", std::nullopt},
           {"ftp://github.com/acme/app/actions/runs/17/job/42", std::nullopt},
       }) {
    auto m = job_ref::re().find(c.url);
    // The outer value says that the engine finished, the inner one whether it matched. ASSERT
    // stops the test here, since the lines below dereference the result.
    ASSERT_TRUE(m);
    if (!c.groups) {
      EXPECT_FALSE(*m) << c.url;
      continue;
    }
    ASSERT_TRUE(*m) << c.url;
    // Pattern groups count from 1 because group 0 is the whole match, while the array counts from
    // 0.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*m)->group(i + 1), (*c.groups)[i]) << c.url;
  }
}

TEST(OrderingRules, ReviewsFilesRunRowsAndTheFirstSettledEntry) {
  // The missing author and the number 7 both compare as empty text and keep their input order, n 2
  // before n 3. "Zed" precedes "bo" because upper-case bytes are smaller, "bo" precedes "bob" as
  // its prefix, and the two bobs keep their order.
  EXPECT_EQ(order_reviews(j(R"([{"author":"zed","n":1},{"author":"bob"},{"n":2},{"author":"bo"},
                                {"author":"Zed"},{"author":7,"n":3},{"author":"bob","n":4}])")).dump(),
            j(R"([{"n":2},{"author":7,"n":3},{"author":"Zed"},{"author":"bo"},{"author":"bob"},
                  {"author":"bob","n":4},{"author":"zed","n":1}])").dump());
  // A number, a null and a missing key are each passed over without leaving an empty name in the
  // list.
  EXPECT_EQ(changed_file_names(j(R"([{"filename":3},{"filename":"src/a.cpp"},{"filename":null},{}])")),
            (std::vector<std::string>{"src/a.cpp"}));

  // The two c-timeout rows differ only in their second field, which the order ignores, so "1"
  // before "2" in the result proves that the sort is stable.
  std::vector<RunRow> rows = {{"b-cancel", "", "", "", "", "cancelled"},
                              {"a-cancel", "", "", "", "", "cancelled"},
                              {"z-timeout", "", "", "", "", "timed_out"},
                              {"c-timeout", "1", "", "", "", "timed_out"},
                              {"c-timeout", "2", "", "", "", "timed_out"}};
  order_run_rows(rows);
  std::vector<std::string> order;
  // Joining the first two fields makes that order visible in one list of texts.
  for (const auto& r : rows) order.push_back(r[0] + r[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"c-timeout1", "c-timeout2", "z-timeout", "a-cancel", "b-cancel"}));

  const Json pending = j(R"({"status":"in_progress"})"), done = j(R"({"status":"completed"})"),
             queued = j(R"({"status":"QUEUED"})"), bare = j(R"({"name":"x"})");
  // Addresses are compared, so the function has to hand back the caller's own entry and not an
  // equal one.
  EXPECT_EQ(first_settled_entry({&pending, &done, &queued}), &done);
  // An entry without a status counts as settled and is taken although a completed one follows.
  EXPECT_EQ(first_settled_entry({&bare, &pending, &done}), &bare);
  EXPECT_EQ(first_settled_entry({&pending, &queued}), nullptr);
}

}  // namespace
}  // namespace jiv::pr_status::rows

namespace jiv::pr_status::rows {
namespace {

// This block reopens the same unnamed namespace as the tests above, so a second function called j
// with this signature would be a redefinition.
Json jv(const char* text) { return Json::parse(text); }

TEST(CheckRows, NamesJobsAndSettledMarkers) {
  EXPECT_EQ(check_name(jv(R"({"name":"","context":"ci/x"})")), "ci/x");
  EXPECT_EQ(check_name(jv(R"({"name":"test","context":"ci/x"})")), "test");
  // A name that is a number counts as missing and an empty context is no name either, so only the
  // placeholder is left.
  EXPECT_EQ(check_name(jv(R"({"name":5,"context":""})")), "(unnamed check)");
  struct Ref {
    const char* row;
    std::optional<JobRef> ref;
  };
  // An empty detailsUrl gives way to targetUrl, while a filled one is used alone. The third link
  // is a run without a job, and the last is no text, so neither refers to a job.
  for (const auto& c : std::vector<Ref>{
           {R"({"detailsUrl":"","targetUrl":"http://github.com/o/r/actions/runs/1/job/22"})", JobRef{"o", "r", "22"}},
           {R"({"detailsUrl":"https://github.com/a/b/actions/runs/1/job/3","targetUrl":"x"})", JobRef{"a", "b", "3"}},
           {R"({"detailsUrl":"https://github.com/a/b/actions/runs/1"})", std::nullopt},
           {R"({"targetUrl":7})", std::nullopt},
       }) {
    EXPECT_EQ(job_ref_of(jv(c.row)), c.ref) << c.row;
  }
  struct Settled {
    const char* row;
    bool settled;
  };
  // The first case shows that an unfinished status overrules a success. Cancelled and stale are
  // completed yet not settled, and a row with only a state is judged by that state.
  for (const auto& c : std::vector<Settled>{
           {R"({"status":"IN_PROGRESS","conclusion":"SUCCESS"})", false},
           {R"({"status":"completed","conclusion":"success"})", true},
           {R"({"status":"COMPLETED","conclusion":"CANCELLED"})", false},
           {R"({"status":"COMPLETED","conclusion":"STALE"})", false},
           {R"({"context":"ci","state":"PENDING"})", false},
           {R"({"context":"ci","state":"success"})", true},
           {R"({"conclusion":"","state":"ERROR"})", true},
           {R"({"conclusion":"startup_failure"})", true},
           {R"({})", false},
       }) {
    EXPECT_EQ(has_settled_marker(jv(c.row)), c.settled) << c.row;
  }
}

TEST(CheckRows, TheVerdictAndItsCounts) {
  struct Case {
    const char* rows;
    std::string word;
    int code;
    const char* counts;
  };
  // In the second case a passes, b is pending and ci/x fails. One failure outweighs the pending
  // check, so the word is "red", and only b is unsettled. In the re-run case the row that started
  // at 11:00 replaces the one from 10:00, so total is 1. The last row has neither name nor
  // context: it counts as a pass but as no check run, which is not enough for "green".
  for (const auto& c : std::vector<Case>{
           {"[]", "unknown", 3,
            R"({"total":0,"check_runs":0,"statuses":0,"fail_check_runs":0,"fail_statuses":0,"pass":0,"fail":0,"pending":0,"unsettled":0,"unsettled_fail":0})"},
           {R"([{"name":"a","status":"COMPLETED","conclusion":"SUCCESS"},{"name":"b","status":"IN_PROGRESS"},
                {"context":"ci/x","state":"FAILURE"}])",
            "red", 1,
            R"({"total":3,"check_runs":2,"statuses":1,"fail_check_runs":0,"fail_statuses":1,"pass":1,"fail":1,"pending":1,"unsettled":1,"unsettled_fail":0})"},
           {R"([{"name":"a","conclusion":"SUCCESS"},{"name":"b","status":"QUEUED"}])", "pending", 2,
            R"({"total":2,"check_runs":2,"statuses":0,"fail_check_runs":0,"fail_statuses":0,"pass":1,"fail":0,"pending":1,"unsettled":1,"unsettled_fail":0})"},
           // Cancelled is a failure that never settled.
           {R"([{"name":"a","status":"COMPLETED","conclusion":"CANCELLED"}])", "red", 1,
            R"({"total":1,"check_runs":1,"statuses":0,"fail_check_runs":1,"fail_statuses":0,"pass":0,"fail":1,"pending":0,"unsettled":1,"unsettled_fail":1})"},
           // Passing statuses alone are no CI run.
           {R"([{"context":"a","state":"SUCCESS"},{"context":"b","state":"SUCCESS"}])", "unknown", 3,
            R"({"total":2,"check_runs":0,"statuses":2,"fail_check_runs":0,"fail_statuses":0,"pass":2,"fail":0,"pending":0,"unsettled":0,"unsettled_fail":0})"},
           // A re-run that passed counts once, as passed.
           {R"([{"name":"t","conclusion":"FAILURE","startedAt":"2026-01-01T10:00:00Z"},
                {"name":"t","conclusion":"SUCCESS","startedAt":"2026-01-01T11:00:00Z"}])",
            "green", 0,
            R"({"total":1,"check_runs":1,"statuses":0,"fail_check_runs":0,"fail_statuses":0,"pass":1,"fail":0,"pending":0,"unsettled":0,"unsettled_fail":0})"},
           {R"([{"conclusion":"SUCCESS"}])", "unknown", 3,
            R"({"total":1,"check_runs":0,"statuses":0,"fail_check_runs":0,"fail_statuses":0,"pass":1,"fail":0,"pending":0,"unsettled":0,"unsettled_fail":0})"},
       }) {
    Verdict v = verdict_for(jv(c.rows));
    EXPECT_EQ(v.word, c.word) << c.rows;
    EXPECT_EQ(v.code, c.code) << c.rows;
    // The dump covers all ten counters, so one that is missing fails the case just like one with a
    // wrong number.
    EXPECT_EQ(v.counts.dump(), jv(c.counts).dump()) << c.rows;
  }
  // An object instead of an array leaves no rows to judge, and the result is the same word as for
  // an empty list.
  EXPECT_EQ(verdict_for(jv("{}")).word, "unknown");
}

}  // namespace
}  // namespace jiv::pr_status::rows
