/*
 * Exercises the day fold on journal lines and graph rows built in memory, with fixed instants so
 * that the results do not depend on the clock. The row builders produce journal text, inputs wraps
 * it in a DayInputs whose questions count as read, and folded runs the fold and unwraps the
 * report. Tests adjust single fields between those two steps. Many comparisons are made on dumped
 * JSON, which checks key order as well as values.
 */
#include "needs/day/fold.h"

#include <gtest/gtest.h>

namespace jiv::day {
namespace {

// The row ends in a line feed, so whole journals can be made by joining rows with plus.
std::string row_line(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"type", type}, {"source", "target"}, {"data", std::move(data)}}.dump() + "\n";
}

// The completed value of 4 is fixed and should come back untouched when a boundary is reused.
std::string boundary_line(const std::string& ts, const std::string& kind, const std::string& cutoff,
                          const std::string& id) {
  return row_line("day_boundary", ts, {{"boundary_id", id}, {"kind", kind}, {"cutoff", cutoff}, {"completed", 4}});
}

std::string asked(const std::string& id, const std::string& ts, const std::string& text = "Ship it?") {
  return row_line("operator_question", ts, {{"question_id", id}, {"question", text}});
}

DayInputs inputs(const std::string& kind, const std::string& now, std::string questions = "") {
  DayInputs in;
  in.kind = kind;
  in.now = now;
  in.questions_text = std::move(questions);
  // DayInputs starts out as "missing", which would turn the open count into "unknown" in tests
  // about other things.
  in.questions_state = "read";
  in.questions_path = "/s/questions.jsonl";
  in.decisions_path = "/s/decisions.jsonl";
  return in;
}

// A failed fold is recorded together with its error text, and a null Json comes back so that the
// empty result is not dereferenced.
Json folded(const DayInputs& in) {
  auto r = fold_day(in);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : Json();
}

TEST(DayFold, RefusesABadNowBeforeABadKind) {
  struct Case {
    std::string kind, now, error;
  };
  // The first case is wrong in both fields and must name now, which fixes the order of the checks.
  // The second has no offset, which RFC3339 requires. "End" shows that kind is case-sensitive.
  for (const auto& c : std::vector<Case>{{"noon", "yesterday", "invalid --now RFC3339: yesterday"},
                                         {"end", "2026-01-01T00:00:00", "invalid --now RFC3339: 2026-01-01T00:00:00"},
                                         {"noon", "2026-01-01T00:00:00Z", "--kind must be start or end"},
                                         {"End", "2026-01-01T00:00:00Z", "--kind must be start or end"}}) {
    auto r = fold_day(inputs(c.kind, c.now));
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DayFold, TheLatestBoundaryByMillisecondsWithTheLaterRowWinningATie) {
  // Row "b" at 09:00+09:00 is midnight UTC, the same millisecond as "a". The question row is newer
  // than the readable boundaries but has another type, "c" has no readable time and "d" is a day
  // older.
  const std::vector<Json> rows = prior_boundaries(
      boundary_line("2026-01-02T00:00:00.0009Z", "end", "", "a") + "not json\n" +
      boundary_line("2026-01-02T09:00:00+09:00", "end", "", "b") +
      row_line("operator_question", "2027-01-01T00:00:00Z", {}) + boundary_line("garbage", "end", "", "c") + "  " +
      boundary_line("2026-01-01T00:00:00Z", "end", "", "d"));
  // The broken line and the question row are dropped. "c" stays in spite of its ts, and "d" parses
  // in spite of the spaces before it.
  ASSERT_EQ(rows.size(), 4u);
  const Json* latest = latest_boundary(rows);
  ASSERT_NE(latest, nullptr);
  // "a" and "b" share a millisecond (the fraction below it is dropped): the later line wins.
  EXPECT_EQ((*latest)["data"]["boundary_id"], "b");
  EXPECT_EQ(latest_boundary({}), nullptr);
  // Neither ts can be read, so both rows share the lowest key and file order decides.
  const std::vector<Json> unparsable =
      prior_boundaries(boundary_line("x", "end", "", "x1") + boundary_line("y", "end", "", "y1"));
  EXPECT_EQ((*latest_boundary(unparsable))["data"]["boundary_id"], "y1");
}

TEST(DayFold, TheBoundaryIdSumsTheBytesOfKindAndLocalDate) {
  // The letters of "end" add up to 311 and the date digits to 403, giving 714 or 02ca; the next
  // day is one more, 02cb.
  EXPECT_EQ(boundary_id("end", *parse_instant("2025-03-07T23:30:00Z")), "day-end-20250307-02ca");
  // +09:00: the local date is already the 8th.
  EXPECT_EQ(boundary_id("end", *parse_instant("2025-03-08T08:30:00+09:00")), "day-end-20250308-02cb");
  // Another time and offset, but the same kind and local date, so the full fold arrives at the
  // same id.
  EXPECT_EQ(folded(inputs("end", "2025-03-07T12:00:00-08:00"))["boundary_id"], "day-end-20250307-02ca");
}

TEST(DayFold, ReusesABoundaryOfTheSameKindOnTheSameLocalDay) {
  const std::string journaled = boundary_line("2026-03-01T20:00:00Z", "end", "2026-03-01T20:00:00Z", "day-end-x");
  // Kind and day both match, so the stored data returns whole, with the new flag added as its last
  // key.
  Json again = folded(inputs("end", "2026-03-01T23:00:00Z", journaled));
  EXPECT_EQ(again.dump(),
            R"({"boundary_id":"day-end-x","kind":"end","cutoff":"2026-03-01T20:00:00Z","completed":4,"reused":true})");
  // A "reused" key already in the data keeps its place.
  Json in_place = folded(inputs(
      "end", "2026-03-01T23:00:00Z",
      row_line("day_boundary", "2026-03-01T20:00:00Z", {{"kind", "end"}, {"reused", false}, {"boundary_id", "i"}})));
  EXPECT_EQ(in_place.dump(), R"({"kind":"end","reused":true,"boundary_id":"i"})");

  struct Case {
    const char* what;
    std::string kind, now;
  };
  // Each case breaks one condition of reuse, and the second does so at the very first instant of
  // the next day. A fresh report must then open at the stored cutoff and name the stored id.
  for (const auto& c : std::vector<Case>{
           {"another kind", "start", "2026-03-01T23:00:00Z"},
           {"the next day", "end", "2026-03-02T00:00:00Z"},
       }) {
    Json fresh = folded(inputs(c.kind, c.now, journaled));
    EXPECT_EQ(fresh["reused"], false) << c.what;
    EXPECT_EQ(fresh["window"]["from"], "2026-03-01T20:00:00Z") << c.what;
    EXPECT_EQ(fresh["window"]["label"], "since previous boundary") << c.what;
    EXPECT_EQ(fresh["prior_boundary_id"], "day-end-x") << c.what;
  }
  // The local date is the date in now's offset: 20:00Z is 05:00 on the 2nd at
  // +09:00 and 15:00 on the 1st at -05:00, whatever the UTC dates say.
  EXPECT_EQ(folded(inputs("end", "2026-03-02T08:00:00+09:00", journaled))["reused"], true);
  // In UTC now is already 03:00 on the 2nd, so comparing UTC dates would miss this reuse.
  EXPECT_EQ(folded(inputs("end", "2026-03-01T22:00:00-05:00", journaled))["reused"], true);
  // At +09:00 now is still on the 1st while the boundary falls on the 2nd, although both are on
  // the 1st in UTC.
  EXPECT_EQ(folded(inputs("end", "2026-03-01T23:30:00+09:00", journaled))["reused"], false);
}

TEST(DayFold, TheWindowStartsAtThePriorCutoffElseLocalMidnight) {
  // With no prior boundary the window opens at midnight in now's own offset, 00:00+02:00. Half a
  // second is written as .500, and a whole second gets no fraction.
  Json first = folded(inputs("start", "2026-03-05T10:15:00.5+02:00"));
  EXPECT_EQ(first["cutoff"], "2026-03-05T10:15:00.500+02:00");
  EXPECT_EQ(first["window"].dump(),
            R"({"from":"2026-03-05T00:00:00+02:00","to":"2026-03-05T10:15:00.500+02:00","label":"first boundary"})");
  EXPECT_EQ(first["prior_boundary_id"], nullptr);

  // A prior boundary whose cutoff is unusable: midnight, but not a first boundary.
  Json unusable = folded(
      inputs("start", "2026-03-05T10:15:00Z", boundary_line("2026-03-04T18:00:00Z", "end", "later", "day-end-y")));
  EXPECT_EQ(unusable["window"]["from"], "2026-03-05T00:00:00Z");
  EXPECT_EQ(unusable["window"]["label"], "since previous boundary");
  // Only the cutoff is unusable, so the id is still taken from the same stored data.
  EXPECT_EQ(unusable["prior_boundary_id"], "day-end-y");

  // The cutoff keeps its own offset; fractions as long as they need to be.
  Json kept = folded(inputs("start", "2026-03-05T10:15:00.000001Z",
                            boundary_line("2026-03-04T18:00:00Z", "end", "2026-03-04T19:00:00.123456789-03:30", "z")));
  // Nine digits and the -03:30 offset survive although now is in UTC: the start is not converted
  // to now's offset.
  EXPECT_EQ(kept["window"]["from"], "2026-03-04T19:00:00.123456789-03:30");
  EXPECT_EQ(kept["cutoff"], "2026-03-05T10:15:00.000001Z");
}

TEST(DayFold, FeedCountsInTheWindowWithCompletionsCapped) {
  std::string questions = asked("q0", "2026-03-05T00:00:00Z") +  // at the window start: inside
                          asked("q1", "2026-03-05T09:00:00Z") +  // inside
                          asked("q2", "2026-03-05T12:00:00Z") +  // exactly now: outside
                          asked("q3", "2026-03-04T23:59:59Z") +  // before: outside
                          row_line("operator_question_closed", "2026-03-05T10:00:00Z", {{"question_id", "q3"}});
  DayInputs in = inputs("end", "2026-03-05T12:00:00Z", questions);
  // Eleven finished nodes at 01:00 to 01:10, one more than the item list holds.
  for (int i = 0; i < 11; ++i) {
    Json row{{"id", "n" + std::to_string(i)},
             {"title", "Node"},
             {"status", "done"},
             {"completed_at", "2026-03-05T01:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z"}};
    // The first two nodes carry a numeric and a text PR number, so items 0 and 1 show both
    // outcomes.
    if (i == 0) row["pr_number"] = 42;
    if (i == 1) row["pr_number"] = "43";
    in.graph_rows.push_back(row);
  }
  // This node finishes an hour after now and the next has no finish time, so both are scanned but
  // neither is a completion.
  in.graph_rows.push_back(Json{{"id", "late"}, {"completed_at", "2026-03-05T13:00:00Z"}, {"pr_number", 9}});
  in.graph_rows.push_back(Json{{"id", "open"}, {"title", "Not done"}});
  const Json report = folded(in);
  // The window includes its start and excludes its end, which leaves q0 and q1. Closing q3 counts
  // below because the closing itself is inside, though q3 was asked before the window.
  EXPECT_EQ(report["questions"]["opened"], 2);
  EXPECT_EQ(report["questions"]["closed"], 1);
  EXPECT_EQ(report["questions"]["open"], 3);  // q0, q1, q2; q3 is closed
  EXPECT_EQ(report["completed"]["count"], 11);
  ASSERT_EQ(report["completed"]["items"].size(), 10u);
  // The item's title is the status text "done" and not the node's own title "Node", because it is
  // copied from the feed row.
  EXPECT_EQ(report["completed"]["items"][0].dump(),
            R"({"node":"n0","title":"done","ref":null,"pr_number":42,"ts":"2026-03-05T01:00:00Z"})");
  EXPECT_EQ(report["completed"]["items"][1]["pr_number"], nullptr) << "a text PR number is no number";
  // Thirteen rows are eleven finished nodes plus "late" and "open"; matched is the full eleven,
  // not the capped ten.
  EXPECT_EQ(report["receipts"][2].dump(),
            R"({"source":"graph","path":"graph.json","state":"read","scanned":13,"matched":11})");
}

TEST(DayFold, OpenIsUnknownUnlessTheQuestionsWereRead) {
  DayInputs in = inputs("end", "2026-03-05T12:00:00Z", asked("q1", "2026-03-05T09:00:00Z"));
  // The text still holds a question, which shows that the state changes the open count alone: the
  // receipt, the featured list and the first ask still come from the text.
  in.questions_state = "missing";
  const Json report = folded(in);
  EXPECT_EQ(report["questions"]["open"], "unknown");
  EXPECT_EQ(report["receipts"][0]["matched"], 1);
  EXPECT_EQ(report["questions"]["featured"], Json::array({"q1"}));
  EXPECT_EQ(report["questions"]["first_ask"], "Ship it?");
}

TEST(DayFold, RetractionsOfBothKindsWithTheirTargetFallbacks) {
  DayInputs in = inputs("end", "2026-03-05T12:00:00Z");
  // Of these five rows d1 and d2 should remain, d2 through its decision_id. "old" is from the day
  // before, decision_made is another type, and the last row has a number where the data object
  // belongs.
  in.decisions_text = row_line("decision_retracted", "2026-03-05T01:00:00Z", {{"target", "d1"}, {"reason", "wrong"}}) +
                      row_line("decision_retracted", "2026-03-05T02:00:00Z", {{"decision_id", "d2"}}) +
                      row_line("decision_retracted", "2026-03-04T02:00:00Z", {{"target", "old"}}) +
                      row_line("decision_made", "2026-03-05T02:00:00Z", {{"target", "no"}}) +
                      "{\"type\":\"decision_retracted\",\"ts\":\"2026-03-05T03:00:00Z\",\"data\":5}\r\n";
  // The first review has a numeric target, so it falls back to r1, and its null retracts_attester
  // still marks a retraction. The second has the word only inside a note. The third names no
  // target and is reported with an empty one.
  in.journal_texts = {
      {"/p/events.jsonl", row_line("review_attestation", "2026-03-05T04:00:00Z",
                                   {{"target", 7}, {"decision_id", "r1"}, {"retracts_attester", nullptr}}) +
                              row_line("review_attestation", "2026-03-05T05:00:00Z", {{"note", "retracts_attester"}})},
      {"/p/other.jsonl",
       row_line("review_attestation", "2026-03-05T06:00:00Z", {{"retracts_attester", "x"}, {"reason", "r"}})}};
  // The fold copies this state into the receipt without weighing it against the text, so the
  // retraction in this journal is still reported.
  in.source_states = {{"/p/other.jsonl", "unreadable"}};
  const Json report = folded(in);
  const Json want =
      Json::array({Json{{"kind", "decision"}, {"target", "d1"}, {"reason", "wrong"}, {"ts", "2026-03-05T01:00:00Z"}},
                   Json{{"kind", "decision"}, {"target", "d2"}, {"reason", ""}, {"ts", "2026-03-05T02:00:00Z"}},
                   Json{{"kind", "review"}, {"target", "r1"}, {"reason", ""}, {"ts", "2026-03-05T04:00:00Z"}},
                   Json{{"kind", "review"}, {"target", ""}, {"reason", "r"}, {"ts", "2026-03-05T06:00:00Z"}}});
  EXPECT_EQ(report["retractions"].dump(), want.dump());
  // matched counts only decisions kept by the window, so "old" is among the five scanned but not
  // the two matched.
  EXPECT_EQ(report["receipts"][1].dump(),
            R"({"source":"decisions","path":"/s/decisions.jsonl","state":"read","scanned":5,"matched":2})");
  // A line holding the word counts as matched though it is no retraction.
  EXPECT_EQ(report["receipts"][3].dump(),
            R"({"source":"journal","path":"/p/events.jsonl","state":"read","scanned":2,"matched":2})");
  EXPECT_EQ(report["receipts"][4]["state"], "unreadable");
}

TEST(DayFold, LineCountsAsATextReaderCountsThem) {
  struct Case {
    std::string text;
    std::uint64_t lines;
  };
  for (const auto& c : std::vector<Case>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}})
    EXPECT_EQ(line_count(c.text), c.lines) << c.text;
  // Neither line is JSON, yet both count, because questions_rows counts lines and not parsed rows.
  EXPECT_EQ(folded(inputs("end", "2026-03-05T12:00:00Z", "x\ny"))["questions_rows"], 2);
}

TEST(DayFold, TheReportKeysInOrder) {
  const Json report = folded(inputs("end", "2026-03-05T12:00:00Z"));
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // Order matters here as well as names, so a key added or moved in fold_day has to be matched in
  // this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"boundary_id", "kind", "reused", "cutoff", "window", "prior_boundary_id",
                                            "completed", "questions", "questions_state", "questions_path",
                                            "questions_rows", "retractions", "checkins", "receipts"}));
  // Even with nothing to report each key is present, with a zero or an empty value.
  EXPECT_EQ(report["questions"].dump(), R"({"open":0,"opened":0,"closed":0,"featured":[],"first_ask":""})");
  // inputs leaves the check-in state at its default, so it shows as missing.
  EXPECT_EQ(report["checkins"].dump(), R"({"state":"missing","rejected":0,"scopes":[]})");
  // An empty journal that was read says "read" with nothing scanned, which sets it apart from a
  // missing one.
  EXPECT_EQ(report["receipts"][0].dump(),
            R"({"source":"questions","path":"/s/questions.jsonl","state":"read","scanned":0,"matched":0})");
}

}  // namespace
}  // namespace jiv::day
