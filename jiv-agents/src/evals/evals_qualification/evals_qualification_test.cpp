// The qualification projection, its text report and its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evals/evals_qualification/evals_qualification.h"

namespace jiv::evals_qualification {
namespace {

// The parse result is dereferenced without a check, so this takes only text known to be valid
// JSON.
Json qj(const std::string& text) { return *json_text::parse(text); }
// Comparing compact text checks the order of keys and the kind of number (1 against 1.0) as well
// as the values.
std::string qdump(const Json& v) { return json_text::compact_dumps(v, false); }

// Keeps the order of `texts`, since the projection takes its rows in history order.
std::vector<Json> rows_of(const std::vector<std::string>& texts) {
  std::vector<Json> rows;
  for (const auto& t : texts) rows.push_back(qj(t));
  return rows;
}

// A manifest pinned at "abc" for task "t" with two repeats a scenario by default.
Json manifest_with(const std::string& scenarios, const std::string& extra = "") {
  // `extra` is pasted straight after the scenarios value, so a non-empty one must begin with a
  // comma. No scenario gets a class or expected cases from here; those come from `scenarios`.
  return qj(R"({"manifest_version":1,"release":{"bank_rev":"abc"},"bank_task":"t",)"
            R"("comparison":{"repeats_per_scenario":2},"scenarios":)" +
            scenarios + extra + "}");
}

// Returns a reference into `doc`. A call on a temporary projection must therefore be copied into a
// `Json`, or used up within the same expression; binding it to a reference would leave that
// dangling.
const Json& q(const Json& doc) { return doc.at("qualification"); }

// A member without the surrounding braces, to be joined into `row`. Under a matching pin it folds
// as a graded pass.
constexpr const char* kPass = R"("obs":{"grader_ran":true,"grader_passed":true})";
// The same observation with a failing grade: it counts as an attempt and marks its repeat as
// failed.
constexpr const char* kFail = R"("obs":{"grader_ran":true,"grader_passed":false})";

// Builds a row of task "t" whose experiment_id is `cohort`. `rest` holds further members separated
// by commas, without a leading one: row("s", "") gives {"task_id":"t","experiment_id":"s"}, a row
// with neither an observation nor a revision.
std::string row(const std::string& cohort, const std::string& rest) {
  return R"({"task_id":"t","experiment_id":")" + cohort + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// Two different inputs both give 2 here: "expected" is the length of expected_cases, while
// "missing" comes from the default of two repeats. Conformance stays complete because the class is
// smoke, so its missing repeats are not held against the release.
TEST(QualificationProjection, NoRowsGiveEveryRepeatMissingInTheDocumentsKeyOrder) {
  const Json doc = projection({}, manifest_with(R"([{"id":"s","cohort_class":"smoke","expected_cases":[1,2]}])",
                                                R"(,"units":"s","measurements":{"m":{"status":"ok"}})"));
  // The whole text is compared, so this also fixes that absent scenario members appear as null,
  // that a zero duration prints as 0.0 and that no key is dropped when its part is empty.
  EXPECT_EQ(qdump(doc),
            R"({"qualification":{"manifest_version":1,"manifest_error":null,"release":{"bank_rev":"abc"},)"
            R"("revision_mismatch_rows":0,"units":"s","scenarios":{"s":{"family":null,"cohort_class":"smoke",)"
            R"("serving":null,"repo":null,"expected":2,"completed":0,"failed":0,"missing":2,"unsupported":0,)"
            R"("unexpected_repeats":0,"attempts":{},"duration_s":0.0,"lane":{"statuses":{},"substituted":0},)"
            R"("cases":{"r1":"missing","r2":"missing"}}},"totals":{"expected":2,"completed":0,"failed":0,)"
            R"("missing":2,"unsupported":0},"conformance_complete":true,"measurements":{"m":{"status":"ok"}},)"
            R"("not_measured":[],"imports":[],"false_success":[],"undeclared_cohorts":{}}})");
}

// Each manifest breaks one check, or two at once to show which is reported. Version goes before
// the pin and the pin before the scenarios, so version 2 with an empty release and no scenarios
// reports only the version.
TEST(QualificationProjection, TheManifestChecksGoInOrderAndTheScenariosAreStillFolded) {
  struct Case {
    const char* head;  // the manifest's members before "scenarios"
    const char* scenarios;
    const char* error;  // "" for none
  } cases[] = {
      {R"("manifest_version":1,"release":{"bank_rev":"abc"})", R"([{"id":"s"}])", ""},
      {R"("manifest_version":2,"release":{"bank_rev":"abc"})", R"([{"id":"s"}])",
       "unsupported manifest_version Some(2); expected 1"},
      {R"("manifest_version":1.0,"release":{"bank_rev":"abc"})", R"([{"id":"s"}])",
       "unsupported manifest_version None; expected 1"},
      {R"("manifest_version":"1","release":{"bank_rev":"abc"})", R"([{"id":"s"}])",
       "unsupported manifest_version None; expected 1"},
      {R"("release":{"bank_rev":"abc"})", R"([{"id":"s"}])", "unsupported manifest_version None; expected 1"},
      // the version check comes before the pin and the scenarios
      {R"("manifest_version":2,"release":{})", "[]", "unsupported manifest_version Some(2); expected 1"},
      {R"("manifest_version":1,"release":{})", R"([{"id":"s"}])", "release.bank_rev pin is missing or empty"},
      {R"("manifest_version":1,"release":{"bank_rev":""})", "[]", "release.bank_rev pin is missing or empty"},
      {R"("manifest_version":1,"release":"abc")", R"([{"id":"s"}])", "release.bank_rev pin is missing or empty"},
      {R"("manifest_version":1,"release":{"bank_rev":"abc"})", "[]", "no scenarios declared"},
      {R"("manifest_version":1,"release":{"bank_rev":"abc"})", R"({"id":"s"})", "no scenarios declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Json manifest = qj(std::string("{") + c.head + R"(,"bank_task":"t","scenarios":)" + c.scenarios +
                             R"(,"comparison":{"repeats_per_scenario":1}})");
    // The same passing row at "abc" is used for every manifest, so a difference in the result
    // comes from the manifest alone.
    const Json doc = projection(rows_of({row("s", std::string(R"("bank_rev":"abc",)") + kPass)}), manifest);
    const Json& body = q(doc);
    if (*c.error == '\0') {
      EXPECT_TRUE(body.at("manifest_error").is_null());
    } else {
      EXPECT_EQ(body.at("manifest_error"), c.error);
    }
    // The scenario has no cohort_class, so nothing but a manifest error can make conformance false
    // here.
    EXPECT_EQ(body.at("conformance_complete"), *c.error == '\0');
    // The version is echoed as it was written, even where the check rejects it: 1.0 and "1" come
    // back unchanged, and a missing one comes back as null.
    EXPECT_EQ(body.at("manifest_version"), manifest.value("manifest_version", Json(nullptr)));
    // A defective manifest still has its scenarios folded. One repeat is declared, so there is one
    // case, whatever its status; without a usable pin the row no longer counts as completed.
    if (std::string(c.scenarios) == R"([{"id":"s"}])") {
      EXPECT_EQ(body.at("scenarios").at("s").at("cases").size(), 1u);
    }
  }
  // a document that is no object reads as a manifest with every field missing
  const Json none = q(projection({}, qj("[1]")));
  EXPECT_EQ(none.at("manifest_error"), "unsupported manifest_version None; expected 1");
  EXPECT_EQ(qdump(none.at("scenarios")), "{}");
  EXPECT_EQ(qdump(none.at("imports")), "[]");
}

// Every entry folds its rows into scenario "s" with two repeats, pinned at "abc". A row is either
// unsupported or counted in attempts, not both, and a mismatch is also unsupported. repeat_index
// counts from 0 while the case names count from 1, so index 1 is "r2".
TEST(QualificationProjection, RowsFoldIntoRepeatsByTheirVerdictAndPin) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    const char* cases;
    const char* attempts;
    int unsupported;
    int mismatches;
    int unexpected;
  } cases[] = {
      {"a row without repeat_index is the first repeat",
       {row("s", std::string(R"("bank_rev":"abc",)") + kPass)},
       R"({"r1":"completed","r2":"missing"})", R"({"graded":1})", 0, 0, 0},
      {"a pass beats a fail on one repeat",
       {row("s", std::string(R"("repeat_index":1,"bank_rev":"abc",)") + kFail),
        row("s", std::string(R"("repeat_index":1,"bank_rev":"abc",)") + kPass)},
       R"({"r1":"missing","r2":"completed"})", R"({"graded":2})", 0, 0, 0},
      {"a fail beats a legacy row, which counts unsupported",
       {row("s", R"("bank_rev":"abc")"), row("s", std::string(R"("bank_rev":"abc",)") + kFail)},
       R"({"r1":"failed","r2":"missing"})", R"({"graded":1})", 1, 0, 0},
      {"a legacy row alone leaves its repeat unsupported", {row("s", R"("repeat_index":1,"bank_rev":"abc")")},
       R"({"r1":"missing","r2":"unsupported"})", "{}", 1, 0, 0},
      {"with a pin a row without bank_rev is unsupported but no mismatch", {row("s", kPass)},
       R"({"r1":"unsupported","r2":"missing"})", "{}", 1, 0, 0},
      {"a bank_rev that is no string is missing", {row("s", std::string(R"("bank_rev":7,)") + kPass)},
       R"({"r1":"unsupported","r2":"missing"})", "{}", 1, 0, 0},
      {"an observed row at another revision is a mismatch", {row("s", std::string(R"("bank_rev":"zzz",)") + kPass)},
       R"({"r1":"unsupported","r2":"missing"})", "{}", 1, 1, 0},
      {"a legacy row at another revision is no mismatch", {row("s", R"("bank_rev":"zzz")")},
       R"({"r1":"unsupported","r2":"missing"})", "{}", 1, 0, 0},
      {"ungraded, infrastructure and unavailable rows count in attempts only",
       {row("s", R"("bank_rev":"abc","obs":{"grader_ran":false})"),
        row("s", R"("bank_rev":"abc","obs":{"fixture_prepared":false})"),
        row("s", R"("repeat_index":1,"bank_rev":"abc","obs":{"gate_blocked":true})")},
       R"({"r1":"missing","r2":"missing"})", R"({"ungraded":1,"infrastructure":1,"unavailable":1})", 0, 0, 0},
      {"repeats past the count are unexpected and never cases",
       {row("s", std::string(R"("repeat_index":2,"bank_rev":"abc",)") + kPass),
        row("s", std::string(R"("repeat_index":9,"bank_rev":"abc",)") + kPass),
        row("s", R"("repeat_index":9,"bank_rev":"abc")")},
       R"({"r1":"missing","r2":"missing"})", R"({"graded":2})", 1, 0, 2},
      {"a fractional or negative repeat_index is the first repeat",
       {row("s", std::string(R"("repeat_index":1.0,"bank_rev":"abc",)") + kPass),
        row("s", std::string(R"("repeat_index":-1,"bank_rev":"abc",)") + kFail)},
       R"({"r1":"completed","r2":"missing"})", R"({"graded":2})", 0, 0, 0},
      {"rows of another task or cohort are not the scenario's",
       {R"({"task_id":"u","experiment_id":"s","bank_rev":"abc","obs":{"grader_ran":true,"grader_passed":true}})",
        row("other", std::string(R"("bank_rev":"abc",)") + kPass)},
       R"({"r1":"missing","r2":"missing"})", "{}", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scenario names no cohort, so its id "s" is what experiment_id has to equal.
    const Json body = q(projection(rows_of(c.rows), manifest_with(R"([{"id":"s"}])")));
    const Json& entry = body.at("scenarios").at("s");
    EXPECT_EQ(qdump(entry.at("cases")), c.cases);
    EXPECT_EQ(qdump(entry.at("attempts")), c.attempts);
    // This counts rows, not repeats. In the case where a fail beats a legacy row, r1 shows
    // "failed" and the legacy row is still counted here.
    EXPECT_EQ(entry.at("unsupported"), c.unsupported);
    // This counts distinct repeat indexes, not rows: index 2 once and index 9 twice make 2 with
    // two repeats declared.
    EXPECT_EQ(entry.at("unexpected_repeats"), c.unexpected);
    EXPECT_EQ(body.at("revision_mismatch_rows"), c.mismatches);
    // With a single scenario the total must equal that scenario's own count.
    EXPECT_EQ(body.at("totals").at("unsupported"), c.unsupported);
  }
}

// An empty pin turns off the rule that a row must carry bank_rev, so the first row still completes
// r1. The second has an observation at "x", which does not match the empty pin, and counts as the
// one mismatch. The third is a legacy row: unsupported, but no mismatch.
TEST(QualificationProjection, WithoutAPinRowsAreClassifiedAndObservedRevisionsMismatch) {
  const Json manifest = qj(R"({"manifest_version":1,"release":{},"bank_task":"t","scenarios":[{"id":"s","repeats":3}]})");
  const Json body = q(projection(rows_of({row("s", kPass), row("s", std::string(R"("repeat_index":1,"bank_rev":"x",)") + kPass),
                                          row("s", R"("repeat_index":2,"bank_rev":"x")")}),
                                 manifest));
  EXPECT_EQ(body.at("manifest_error"), "release.bank_rev pin is missing or empty");
  EXPECT_EQ(qdump(body.at("scenarios").at("s").at("cases")), R"({"r1":"completed","r2":"unsupported","r3":"unsupported"})");
  EXPECT_EQ(body.at("revision_mismatch_rows"), 1);
}

// A scenario's cohort falls back to its id, its task to the manifest's bank_task and its repeats
// to the default of two. An explicit value replaces each of these, including a repeat count of 0.
TEST(QualificationProjection, ScenariosMatchByTheirCohortAndTaskWithTheirDefaults) {
  const Json manifest = manifest_with(
      R"([{"id":"byid"},{"id":"named","cohort":"c1","repeats":1},{"id":"other","bank_task":"u","repeats":1},)"
      R"({"id":"none","repeats":0}])");
  // Two rows are decoys. The one with experiment_id "named" matches nothing, because that
  // scenario's cohort is "c1"; the row of task "t" for "other" is passed over, because that
  // scenario belongs to task "u".
  const Json body = q(projection(
      rows_of({row("byid", std::string(R"("bank_rev":"abc","duration_s":0.1234,"lane_status":"ok","substituted":true,)") + kPass),
               row("byid", std::string(R"("repeat_index":1,"bank_rev":"abc","duration_s":1,"lane_status":"ok",)"
                                       R"("substituted":"true",)") + kFail),
               row("byid", R"("repeat_index":1,"bank_rev":"abc","duration_s":-0.0233,"lane_status":5)"),
               row("named", std::string(R"("bank_rev":"abc",)") + kPass),
               row("c1", std::string(R"("bank_rev":"abc","lane_status":"late",)") + kPass),
               R"({"task_id":"u","experiment_id":"other","bank_rev":"abc","obs":{"grader_ran":true,"grader_passed":true}})",
               row("other", std::string(R"("bank_rev":"abc",)") + kPass),
               row("none", std::string(R"("repeat_index":3,"bank_rev":"abc",)") + kPass)}),
      manifest));
  const Json& s = body.at("scenarios");
  EXPECT_EQ(qdump(s.at("byid").at("cases")), R"({"r1":"completed","r2":"failed"})");
  // The third row has no observation, so it is unsupported. It shares repeat 1 with the failing
  // row, which is why r2 still shows "failed".
  EXPECT_EQ(s.at("byid").at("unsupported"), 1);
  // A lane_status of 5 is no string and a substituted of "true" is no boolean, so neither is
  // counted.
  EXPECT_EQ(qdump(s.at("byid").at("lane")), R"({"statuses":{"ok":2},"substituted":1})");
  // The unsupported row's duration is included: 0.1234 + 1 - 0.0233 = 1.1001, which rounds to 1.1.
  EXPECT_EQ(qdump(s.at("byid").at("duration_s")), "1.1");
  EXPECT_EQ(qdump(s.at("named").at("cases")), R"({"r1":"completed"})");
  EXPECT_EQ(qdump(s.at("named").at("lane")), R"({"statuses":{"late":1},"substituted":0})");
  EXPECT_EQ(qdump(s.at("other").at("cases")), R"({"r1":"completed"})");
  EXPECT_EQ(qdump(s.at("other").at("attempts")), R"({"graded":1})");
  // With zero repeats there are no cases at all, so even a passing row at index 3 can only be an
  // unexpected repeat.
  EXPECT_EQ(qdump(s.at("none").at("cases")), "{}");
  EXPECT_EQ(s.at("none").at("unexpected_repeats"), 1);
  // One completed case comes from each of byid, named and other. The pass under "none" adds
  // nothing, because the totals add up cases and not rows. "expected" is 0, since no scenario
  // lists expected_cases.
  EXPECT_EQ(qdump(body.at("totals")), R"({"expected":0,"completed":3,"failed":1,"missing":0,"unsupported":1})");

  // an empty bank task matches rows without "task_id"
  const Json bare = q(projection(rows_of({R"({"experiment_id":"s","bank_rev":"abc","obs":{"grader_ran":true,"grader_passed":true}})"}),
                                 qj(R"({"manifest_version":1,"release":{"bank_rev":"abc"},"scenarios":[{"id":"s","repeats":1}]})")));
  EXPECT_EQ(qdump(bare.at("scenarios").at("s").at("cases")), R"({"r1":"completed"})");
}

// Rounding is applied once, to the sum: 0.1234 + 0.0001 = 0.1235 becomes 0.124, whereas rounding
// each row first would give 0.123. The empty list stands for no rows.
TEST(QualificationProjection, DurationsRoundToThreeDecimalsHalvesAwayFromZero) {
  struct Case {
    std::vector<double> durations;
    const char* shown;
  } cases[] = {{{0.1234, 0.0001}, "0.124"}, {{0.0005}, "0.001"}, {{2.0}, "2.0"}, {{-0.0005}, "-0.001"}, {{}, "0.0"}};
  for (const auto& c : cases) {
    std::vector<std::string> rows;
    // The number is written by the same dump that the projection's text is compared with, which
    // keeps it a JSON number in the row.
    for (double d : c.durations) rows.push_back(row("s", R"("bank_rev":"abc","duration_s":)" + qdump(Json(d))));
    const Json body = q(projection(rows_of(rows), manifest_with(R"([{"id":"s"}])")));
    EXPECT_EQ(qdump(body.at("scenarios").at("s").at("duration_s")), c.shown);
  }
}

// A conformance scenario needs completed equal to expected, no failed repeat and no unsupported
// row. "loose" has no rows and so one missing repeat throughout, but its smoke class keeps it out
// of the decision.
TEST(QualificationProjection, ConformanceNeedsEveryExpectedCaseCompletedAndNothingElse) {
  const std::string scen = R"([{"id":"c","cohort_class":"conformance","expected_cases":[1,2,3],"repeats":3},)"
                           R"({"id":"loose","cohort_class":"smoke","expected_cases":[1],"repeats":1}])";
  std::vector<std::string> rows;
  // Indexes 0 to 2 each pass once, filling the three repeats that the three expected cases ask
  // for.
  for (int i = 0; i < 3; ++i) rows.push_back(row("c", R"("repeat_index":)" + std::to_string(i) + R"(,"bank_rev":"abc",)" + kPass));
  EXPECT_TRUE(q(projection(rows_of(rows), manifest_with(scen))).at("conformance_complete").get<bool>());

  // The extra legacy row falls on repeat 0, which has already passed. All three cases stay
  // completed, yet the one unsupported row is enough to deny conformance.
  auto legacy = rows;
  legacy.push_back(row("c", R"("bank_rev":"abc")"));
  const Json body = q(projection(rows_of(legacy), manifest_with(scen)));
  EXPECT_EQ(qdump(body.at("scenarios").at("c").at("cases")), R"({"r1":"completed","r2":"completed","r3":"completed"})");
  EXPECT_FALSE(body.at("conformance_complete").get<bool>());

  // Index 5 lies past the three repeats, so its fail becomes no case and the failed count stays 0.
  auto failed = rows;
  failed.push_back(row("c", R"("repeat_index":5,"bank_rev":"abc",)" + std::string(kFail)));
  EXPECT_TRUE(q(projection(rows_of(failed), manifest_with(scen))).at("conformance_complete").get<bool>())
      << "an unexpected repeat's fail is no repeat's status";
  // Without the last row, completed is 2 against 3 expected.
  auto short_rows = rows;
  short_rows.pop_back();
  EXPECT_FALSE(q(projection(rows_of(short_rows), manifest_with(scen))).at("conformance_complete").get<bool>());
  // Replacing the row, rather than adding a fail next to the pass, matters here: a pass on the
  // same repeat would win and hide the fail.
  auto fail_one = rows;
  fail_one[2] = row("c", R"("repeat_index":2,"bank_rev":"abc",)" + std::string(kFail));
  EXPECT_FALSE(q(projection(rows_of(fail_one), manifest_with(scen))).at("conformance_complete").get<bool>());
}

// The second "a" overwrites the first one's entry but not its share of the totals: expected is 1 +
// 0 + 2 = 3 and missing is 1 + 1 + 3 = 5.
TEST(QualificationProjection, ARepeatedScenarioIdReplacesAtTheFirstPlaceWhileBothCountInTotals) {
  const Json body = q(projection(
      {}, manifest_with(R"([{"id":"a","expected_cases":[1],"repeats":1},{"id":"b","repeats":1},)"
                        R"({"id":"a","cohort_class":"late","expected_cases":[1,2],"repeats":3}])")));
  EXPECT_EQ(qdump(body.at("scenarios").at("a").at("cohort_class")), R"("late")");
  std::vector<std::string> keys;
  // The keys are read in document order, which shows that "a" did not move behind "b" when it was
  // replaced.
  for (auto it = body.at("scenarios").begin(); it != body.at("scenarios").end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(qdump(body.at("totals")), R"({"expected":3,"completed":0,"failed":0,"missing":5,"unsupported":0})");
}

// "c1" counts as declared although its scenario belongs to task "u", since declared cohorts are
// gathered whatever their task. The empty experiment_id and the number 3 both read as no cohort
// and are skipped, as is the row of task "u".
TEST(QualificationProjection, UndeclaredCohortsCountOnlyRowsOfTheManifestsTask) {
  const Json body = q(projection(
      rows_of({row("x", ""), row("y", ""), row("x", ""), row("s", ""), row("c1", ""), row("", ""),
               R"({"task_id":"u","experiment_id":"z"})", R"({"task_id":"t","experiment_id":3})"}),
      manifest_with(R"([{"id":"s"},{"id":"n","cohort":"c1","bank_task":"u"}])")));
  EXPECT_EQ(qdump(body.at("undeclared_cohorts")), R"({"x":2,"y":1})");
}

// Only the boolean true flags an import; the string "true", false and the bare 7 do not. A flagged
// record is copied whole, so it needs no "scenario" member to be listed.
TEST(QualificationProjection, ImportsAndMeasurementsAreEchoedWithTheirFlaggedEntries) {
  const Json body = q(projection(
      {}, manifest_with(R"([{"id":"s"}])",
                        R"(,"imports":[{"scenario":"a","false_success":true},{"false_success":"true"},7,)"
                        R"({"false_success":false},{"false_success":true,"n":1}],)"
                        R"("measurements":{"z":{"status":"not_measured"},"a":{"status":"ok"},"m":{"status":"not_measured"},"q":3})")));
  EXPECT_EQ(qdump(body.at("false_success")), R"([{"scenario":"a","false_success":true},{"false_success":true,"n":1}])");
  EXPECT_EQ(body.at("imports").size(), 5u);
  // The names come in the manifest's order, "z" before "m", not sorted. The entry "q" is a bare
  // number without a status and is passed over.
  EXPECT_EQ(qdump(body.at("not_measured")), R"(["z","m"])");
  EXPECT_EQ(body.at("measurements").size(), 4u);

  // Values of the wrong shape are still echoed as they are, but nothing is picked out of them.
  const Json odd = q(projection({}, manifest_with(R"([{"id":"s"}])", R"(,"imports":{"a":1},"measurements":[1])")));
  EXPECT_EQ(qdump(odd.at("imports")), R"({"a":1})");
  EXPECT_EQ(qdump(odd.at("false_success")), "[]");
  EXPECT_EQ(qdump(odd.at("measurements")), "[1]");
  EXPECT_EQ(qdump(odd.at("not_measured")), "[]");
}

// Whole numbers go on with their sign kept, 4 to 5 and -3 to -2. The fraction, the string and the
// null restart at 1 in their old places, and the missing key is added at the end.
TEST(QualificationBump, CountsAWholeNumberOnAndRestartsAnythingElse) {
  Json counters = qj(R"({"n":4,"neg":-3,"f":1.5,"s":"2","z":null})");
  for (const char* key : {"n", "neg", "f", "s", "z", "new"}) bump(counters, key);
  EXPECT_EQ(qdump(counters), R"({"n":5,"neg":-2,"f":1,"s":1,"z":1,"new":1})");
}

// The report reads both the wrapped document and the bare value, and tolerates bad members. Counts
// that are not whole numbers, such as "2" and 1.0, show as 0, and a missing class shows as "?".
// List entries without a usable name are left out, and the line goes too when no name remains.
TEST(QualificationReport, RendersTheHeaderScenariosAndFlaggedParts) {
  struct Case {
    const char* document;
    const char* text;
  } cases[] = {
      {R"({"qualification":{"manifest_error":null,"scenarios":{"smoke":{"cohort_class":"conformance","expected":3,)"
       R"("completed":2,"failed":0,"missing":1,"unsupported":0}}}})",
       "Qualification projection:\n  smoke (conformance): 2/3 completed, 0 failed, 1 missing, 0 unsupported\n"},
      {R"({"manifest_error":"no scenarios declared","scenarios":{}})",
       "Qualification projection:\n  MANIFEST ERROR: no scenarios declared\n"},
      {R"({"manifest_error":{"x":1},"scenarios":{"a":{"completed":"2","expected":1.0}}})",
       "Qualification projection:\n  MANIFEST ERROR: malformed manifest\n"
       "  a (?): 0/0 completed, 0 failed, 0 missing, 0 unsupported\n"},
      {R"({"false_success":[{"scenario":"a"},{"n":1},{"scenario":"b"}],"undeclared_cohorts":{"x":2,"y":1},)"
       R"("not_measured":["m",3,"k"]})",
       "Qualification projection:\n  FALSE SUCCESS: a, b\n  UNDECLARED COHORTS: x, y\n  not measured: m, k\n"},
      {R"({"false_success":[{"n":1}],"undeclared_cohorts":{},"not_measured":[3]})", "Qualification projection:\n"},
      {"{}", "Qualification projection:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(render_text(qj(c.document)), c.text);
  }
}

// Four conditions give 4: conformance that is not the boolean true, a manifest error, a false
// success and an undeclared cohort. Failed or missing repeats of a smoke scenario do not count by
// themselves. A false_success or undeclared_cohorts value of the wrong shape is taken as none.
TEST(QualificationExit, FourForEachFailingConditionAndZeroOtherwise) {
  // The members that raise no objection, so each entry using them varies only conformance_complete
  // or the scenarios.
  const std::string clean = R"("manifest_error":null,"false_success":[],"undeclared_cohorts":{})";
  struct Case {
    std::string document;
    int code;
  } cases[] = {
      {R"({"qualification":{"conformance_complete":true,)" + clean +
           R"(,"scenarios":{"x":{"cohort_class":"smoke","failed":2,"missing":3}}}})",
       0},
      {R"({"conformance_complete":true,)" + clean + "}", 0},
      {R"({"conformance_complete":false,)" + clean + "}", 4},
      {R"({"conformance_complete":"true",)" + clean + "}", 4},
      {"{" + clean + "}", 4},
      {"{}", 4},
      {R"({"conformance_complete":true,"manifest_error":"no scenarios declared"})", 4},
      {R"({"conformance_complete":true,"false_success":[{"n":1}]})", 4},
      {R"({"conformance_complete":true,"undeclared_cohorts":{"x":2,"y":1}})", 4},
      {R"({"conformance_complete":true,"false_success":{},"undeclared_cohorts":[1]})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(exit_code(qj(c.document)), c.code);
  }
}

// Runs the projection, the report and the exit code together, so the keys that one writes must be
// those the others read.
TEST(QualificationExit, AProjectionOfAFullRunQualifies) {
  std::vector<std::string> rows;
  for (int i = 0; i < 2; ++i) rows.push_back(row("s", R"("repeat_index":)" + std::to_string(i) + R"(,"bank_rev":"abc",)" + kPass));
  // "o" has no rows and no class, so its two default repeats are missing without blocking the
  // release. The projection writes its class as an empty string, which the report shows as "()"
  // and not as the "?" of an absent class.
  const Json doc = projection(rows_of(rows), manifest_with(R"([{"id":"s","cohort_class":"conformance","expected_cases":[1,2]},{"id":"o"}])"));
  EXPECT_EQ(exit_code(doc), 0);
  EXPECT_EQ(render_text(doc),
            "Qualification projection:\n  s (conformance): 2/2 completed, 0 failed, 0 missing, 0 unsupported\n"
            "  o (): 0/0 completed, 0 failed, 2 missing, 0 unsupported\n");
  // The stray row belongs to the manifest's task but to no declared cohort. Scenario "s" is still
  // complete, so the undeclared cohort alone turns the code into 4.
  rows.push_back(row("stray", ""));
  EXPECT_EQ(exit_code(projection(rows_of(rows), manifest_with(R"([{"id":"s","cohort_class":"conformance","expected_cases":[1,2]}])"))), 4);
}

}  // namespace
}  // namespace jiv::evals_qualification
