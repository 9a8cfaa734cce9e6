/*
 * Pins the JSON of the records by comparing whole compact strings, so a moved key, an extra key or
 * an empty text that slips in fails the test. The last test checks that LineVerdict::make ends the
 * process with the right message for each broken rule.
 */
#include "harness/reader/records.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::harness_reader {
namespace {

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

TEST(ConformanceRecords, FieldReportPrintsEvidenceOnlyWhenThereIsSome) {
  FieldReport bare{"features.review", "behavioral", Verdict::unknown, "needs --live", ""};
  EXPECT_EQ(compact(bare.to_json()),
            R"({"field":"features.review","kind":"behavioral","verdict":"UNKNOWN","detail":"needs --live"})");
  FieldReport with{"model_switch_strategy", "declared", Verdict::disagrees, "d", "--effort (low)"};
  // The expected text needs a raw string with its own delimiter, because the evidence ends in a
  // parenthesis followed by a quote, which would close a plain raw string early.
  EXPECT_EQ(compact(with.to_json()),
            R"x({"field":"model_switch_strategy","kind":"declared","verdict":"DISAGREES","detail":"d","evidence":"--effort (low)"})x");
  EXPECT_EQ(verdict_word(Verdict::agrees), "AGREES");
  EXPECT_EQ(verdict_word(Verdict::unprobeable), "UNPROBEABLE");
}

TEST(ConformanceRecords, MeasurementRecordLeavesOutEmptyTextsButNotTheFixedWords) {
  // The values are positional. The five empty ones are the version, the account, the model and the
  // two requested texts, and exactly those keys are missing below.
  MeasurementRecord unread{"claude", "", "unreadable", "declared", "capability probe", "", "", "", ""};
  EXPECT_EQ(compact(unread.to_json()),
            R"({"harness":"claude","version_status":"unreadable","tier":"declared","reader":"capability probe"})");
  MeasurementRecord full{"codex", "1.2", "read", "live", "live rubric", "acct", "m", "racct", "rm"};
  EXPECT_EQ(compact(full.to_json()),
            R"({"harness":"codex","version":"1.2","version_status":"read","tier":"live","reader":"live rubric",)"
            R"("account":"acct","model":"m","requested_account":"racct","requested_model":"rm"})");
}

TEST(ConformanceRecords, LineVerdictKeepsItsTextsAndPrintsFiveKeysInOrder) {
  auto skip = LineVerdict::make("VIEW", "skip", "", 1, "no pane");
  EXPECT_EQ(compact(skip.to_json()), R"({"line":"VIEW","status":"skip","marker":"","attempts":1,"detail":"no pane"})");
  // The outer blanks must survive, which shows that make trims only to test the marker and stores
  // the original.
  auto pass = LineVerdict::make("SPAWN", "pass", " registry row ", 3, " read ");
  EXPECT_EQ(pass.marker, " registry row ");
  EXPECT_EQ(compact(pass.to_json()),
            R"({"line":"SPAWN","status":"pass","marker":" registry row ","attempts":3,"detail":" read "})");
}

TEST(ConformanceRecordsDeathTest, LineVerdictStopsOnEachBrokenInvariant) {
  // This style runs the test program afresh for each death test instead of continuing in a plain
  // fork, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LineVerdict::make("SPAWN", "PASS", "m", 1, ""), "unknown status \"PASS\"");
  EXPECT_DEATH(LineVerdict::make("SPAWN", "pass", " \t ", 1, ""), "pass/fail verdict requires a positive marker");
  EXPECT_DEATH(LineVerdict::make("SPAWN", "fail", "", 1, ""), "pass/fail verdict requires a positive marker");
  // Uses skip so that the empty marker is allowed and the attempts check is the one reached.
  EXPECT_DEATH(LineVerdict::make("SPAWN", "skip", "", 0, ""), "attempts must be positive");
}

}  // namespace
}  // namespace jiv::harness_reader
