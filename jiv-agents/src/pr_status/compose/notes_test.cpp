/*
 * Checks the text made from a payload without composing one: the verdict line slot by slot, the
 * individual notes, the served order and the error payload. Payloads are written by hand, which
 * allows wrong types and missing fields as well as regular ones. Whole strings are compared in
 * most places, so a change of wording, spacing or order shows up here.
 */
#include "pr_status/compose/notes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::pr_status::compose {
namespace {

using json_text::Json;

// The head is 40 characters long so that the cut to 12 is visible in the expected lines. The state
// is lower case to show that the line upper-cases it.
Json base() {
  return Json::parse(
      R"({"pr":123,"pr_state":"open","verdict":"green","settled":true,"mergeable":"MERGEABLE","ready":true,)"
      R"("head":"0123456789abcdef0123456789abcdef01234567"})");
}

// Works on its own copy of p and replaces whole top-level values; nested objects are not merged.
// It can add or overwrite a key but not remove one, which is why the test below erases keys by
// hand.
Json with(Json p, const Json& extra) {
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

TEST(VerdictLine, Slots) {
  const std::string head40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    Json payload;
    std::string line;
  };
  // A missing `pr` prints "UNKNOWN", unlike an explicit null, which has its own row and prints
  // "null".
  Json no_pr = base();
  no_pr.erase("pr");
  Json no_head = base();
  no_head.erase("head");
  // With the head gone, even a two-character hash differs from the fallback "unknown" and is
  // shown, uncut, as the coverage head.
  no_head["review_coverage"] = Json::object({{"head_sha", "ff"}});
  // Each row changes one or a few fields of the base payload, so the rest of the line should stay
  // as in the first row. Lists are spelled out with Json::array because nlohmann reads a brace
  // list of pairs that start with a string as an object. The 18446744073709551615 row is the
  // largest unsigned 64-bit value, too big for the signed count, so the number is dropped. The
  // last row passes plain text as the payload and gets every fallback at once.
  for (const auto& c : std::vector<Case>{
           {base(), "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {no_pr, "UNKNOWN OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"pr", "7"}}), "7 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"pr", nullptr}, {"pr_state", 3}, {"verdict", nullptr}}),
            "null UNKNOWN unknown settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"settled", false}, {"checks", {{"unsettled", 0}}}}),
            "123 OPEN green unsettled(0) mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"settled", false}, {"checks", {{"unsettled", 18446744073709551615ull}}}}),
            "123 OPEN green unsettled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"settled", "yes"}}),
            "123 OPEN green unsettled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"mergeable", "mergeable"}, {"ready", "true"}}),
            "123 OPEN green settled mergeable-unavailable(no-answer) NOT-ready @ 0123456789ab - no blockers"},
           {with(base(), {{"mergeable", "UNKNOWN"}}),
            "123 OPEN green settled mergeable-unknown(not-yet-computed) ready @ 0123456789ab - no blockers"},
           {with(base(), {{"mergeable", "CONFLICTING"}}),
            "123 OPEN green settled CONFLICTING ready @ 0123456789ab - no blockers"},
           {with(base(), {{"review_coverage", {{"head_sha", head40}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"review_coverage", {{"head_sha", "abcdef0123456789"}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab (coverage at abcdef012345) - no blockers"},
           {no_head, "123 OPEN green settled mergeable ready @ unknown (coverage at ff) - no blockers"},
           {with(base(), {{"branch_history", {{"line", "3 red in a row"}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab history: 3 red in a row - no blockers"},
           {with(base(), {{"branch_history", {{"line", 3}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"ready_blockers", Json::array({"status_stale", 4})}, {"stale_reason", "S"}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - 2 blockers: status_stale, stale_serve: S"},
           {with(base(), {{"ready_blockers", Json::array({"x"})},
                          {"github_merge_state", {{"missing_required_checks", Json::array()}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - 1 blockers: x (missing: )"},
           {with(base(), {{"github_merge_state", {{"missing_required_checks", Json::array({"ci", 1, "lint"})}}}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers (missing: ci, lint)"},
           {with(base(), {{"verdict", "error"}, {"reason", "R"}}),
            "123 OPEN error settled mergeable ready @ 0123456789ab - 1 blockers: error: R"},
           {with(base(), {{"reason", "R"}}), "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {with(base(), {{"failures", Json::array({{{"check", "build"}, {"step", "test"}}, {{"check", "other"}}})}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers failing: build[test]"},
           {with(base(), {{"failures", Json::array({{{"step", "x"}}})}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers failing: ?[x]"},
           {with(base(), {{"failures", Json::array({{{"check", ""}}})}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers failing: "},
           {with(base(), {{"failures", Json::array()}}),
            "123 OPEN green settled mergeable ready @ 0123456789ab - no blockers"},
           {Json("not an object"),
            "UNKNOWN UNKNOWN unknown unsettled mergeable-unavailable(no-answer) NOT-ready @ unknown - no blockers"},
       }) {
    // The dumped payload identifies the failing row, as the loop gives the rows no names.
    EXPECT_EQ(verdict_line(c.payload), c.line) << c.payload.dump();
  }
}

TEST(StatusNotes, FailuresAndRerunRecovery) {
  // The four failures cover a missing check name, a missing step, a list of unreached steps with a
  // non-text entry, and a detail. Together they give six notes, and the recovery adds a seventh.
  const Json p = Json::parse(R"({"failures":[
      {"step":"lint","first_error":"E1"},
      {"check":"c","first_error":"E"},
      {"check":"c","unreached_steps":["a",3]},
      {"check":"d","step":"s","detail":"see the log"}],
    "rerun_recovered":true,"recovered_failures":["x",2]})");
  std::vector<std::string> notes;
  // Both functions append to the same vector, so the order of these two calls is the order
  // expected below.
  failures_note(p, notes);
  rerun_recovery_note(p, notes);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "note: (unnamed check) failed at step 'lint': E1",
                       "note: c failed: E",
                       "note: c failed",
                       "note: c: fail-fast never ran: a, . An unreached step is not a pass.",
                       "note: d failed at step 's'",
                       "note: d: see the log",
                       "note: green on re-run; earlier failed attempt: x, unknown. A passing re-run is a recovery, not "
                       "proof the defect is gone.",
                   }));
  // An empty list and an absent one both give one note that names "unknown". A false flag, or the
  // text "true", gives none, whatever the list holds.
  for (const auto& [payload, count] : std::vector<std::pair<Json, std::size_t>>{
           {Json::parse(R"({"rerun_recovered":true,"recovered_failures":[]})"), 1},
           {Json::parse(R"({"rerun_recovered":true})"), 1},
           {Json::parse(R"({"rerun_recovered":false,"recovered_failures":["x"]})"), 0},
           {Json::parse(R"({"rerun_recovered":"true"})"), 0},
       }) {
    std::vector<std::string> got;
    rerun_recovery_note(payload, got);
    // Must hold before got[0] is read; a row that expects no notes skips that lookup.
    ASSERT_EQ(got.size(), count) << payload.dump();
    if (count) {
      EXPECT_NE(got[0].find("earlier failed attempt: unknown."), std::string::npos);
    }
  }
}

TEST(StatusNotes, ServedNotesInTheirOrder) {
  // "stale" stands for any `recompute` text other than "recomputed"; the text is repeated in the
  // note as it is.
  const Json p = Json::parse(R"({"review_coverage":{"recompute":"stale"},"failures":[{"check":"b"}],
      "rerun_recovered":true,"recovered_failures":["a"],
      "platform_incident":[{"status":"investigating","updated_at":"2026-01-01T00:00:00Z"}]})");
  // The failure of "b" comes before the recovery of "a", which is the served order and not the
  // composed one.
  EXPECT_EQ(
      serve_notes(p),
      (std::vector<std::string>{
          "note: coverage recompute: stale", "note: b failed",
          "note: green on re-run; earlier failed attempt: a. A passing re-run is a recovery, not proof the defect "
          "is gone.",
          "note: GitHub Actions incident: investigating since 2026-01-01T00:00:00Z - the cancelled check(s) "
          "coincide with the outage; wait it out instead of rerunning or filing a main repair"}));
  // Both pieces are present but have nothing to report: "recomputed" is the ordinary outcome and a
  // null incident counts as none.
  EXPECT_TRUE(
      serve_notes(Json::parse(R"({"review_coverage":{"recompute":"recomputed"},"platform_incident":null})")).empty());
  // An empty incident list is still an incident as far as the note is concerned, and both of its
  // unknown fields are spelled out.
  EXPECT_EQ(incident_note(Json::parse(R"({"platform_incident":[]})")),
            "note: GitHub Actions incident: unknown since unknown - the cancelled check(s) coincide with the outage; "
            "wait it out instead of rerunning or filing a main repair");
  // A coverage piece that is not an object is ignored, and so is a payload that is not an object
  // in the line below.
  EXPECT_EQ(recompute_note(Json::parse(R"({"review_coverage":"x"})")), "");
  EXPECT_TRUE(serve_notes(Json::array()).empty());
}

TEST(ErrorPayload, ShapeCodeAndLine) {
  const ComposedStatus e = error_payload("123", "R", "");
  // `rate_limit_class` is absent because the third argument is empty. The dump also fixes the key
  // order, and `pr` stays text.
  EXPECT_EQ(e.value.dump(), R"({"pr":"123","verdict":"error","settled":false,"green":false,"reason":"R"})");
  EXPECT_EQ(e.code, 4);
  // The payload has no state, head, mergeable or checks, so each of those slots shows its
  // fallback. The reason "R" is the only blocker counted.
  EXPECT_EQ(
      e.notes,
      (std::vector<std::string>{
          "123 UNKNOWN error unsettled mergeable-unavailable(no-answer) NOT-ready @ unknown - 1 blockers: error: R"}));
  // With a non-empty class the extra key is added at the end and the other keys keep their places.
  EXPECT_EQ(
      error_payload("9", "limited", "secondary").value.dump(),
      R"({"pr":"9","verdict":"error","settled":false,"green":false,"reason":"limited","rate_limit_class":"secondary"})");
}

}  // namespace
}  // namespace jiv::pr_status::compose
