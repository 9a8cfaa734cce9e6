// The correction meter's counting over fixture Claude Code rows: windows cut at
// compaction boundaries, the operator-turn states, the operator-correction test,
// interrupts, rejected tool calls and the rows counted once.
#include <gtest/gtest.h>

#include "intel/meters/correction_meter.h"

namespace jiv {
namespace {

using json_text::Json;

// Dumping through Json adds the quotes and escapes, so a fixture text may hold apostrophes, quotes
// or newlines without breaking its row.
std::string quoted(const std::string& s) { return Json(s).dump(); }

// An empty uuid leaves the member out, so such rows are never dropped as repeats, even when their
// texts are equal.
std::string user_row(const std::string& text, const std::string& uuid = "") {
  return R"({"type":"user",)" + (uuid.empty() ? "" : R"("uuid":)" + quoted(uuid) + ",") +
         R"("message":{"role":"user","content":)" + quoted(text) + "}}\n";
}
// A tool call comes before the text, so the count has to pass over a block of another type first.
// Without an id the message is known by its line number.
std::string said(const std::string& text, const std::string& id = "") {
  return R"({"type":"assistant","message":{)" + (id.empty() ? "" : R"("id":)" + quoted(id) + ",") +
         R"("content":[{"type":"tool_use","id":"t","name":"Bash"},{"type":"text","text":)" + quoted(text) + "}]}}\n";
}
// The id is the same in each boundary. Tests with several of them therefore also check that
// boundaries are not dropped as repeated rows.
std::string boundary() { return R"({"type":"system","subtype":"compact_boundary","uuid":"b"})" "\n"; }
// Both arguments are spliced in as raw JSON, so a string value has to bring its own quotes; this
// lets a case pass numbers, arrays or null.
std::string rejected(const std::string& is_error, const std::string& content_json) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":)" + is_error +
         R"(,"content":)" + content_json + "}]}}\n";
}
std::string meta(const std::string& text) {
  return R"({"type":"user","isMeta":true,"message":{"content":)" + quoted(text) + "}}\n";
}
// The inner quotes belong to the value, since rejected() inserts it unquoted.
const std::string kReject = R"("The user doesn't want to proceed with this tool use.")";

// The counts of the transcript's last window, as "self operator peer interrupts rejects".
std::string last_window(const std::string& transcript) {
  const Json r = correction_meter::reading_of_claude(transcript);
  // Keeps a transcript that opened no window apart from one whose window counted nothing, which
  // gives five zeros.
  if (r["recent"].empty()) return "no window";
  const Json& w = r["recent"].back();
  return w["self_caught"].dump() + " " + w["operator_caught"].dump() + " " + w["peer_caught"].dump() + " " +
         w["interrupts"].dump() + " " + w["rejects"].dump();
}

// Each case plays one short transcript, and the expected string shows all five counters, so a
// count that lands in the wrong column fails as well.
TEST(CorrectionMeterCount, EachOperatorTurnStateJudgesTheRetractionsAfterIt) {
  struct Case {
    const char* what;
    std::string transcript;
    const char* counts;  // self operator peer interrupts rejects
  };
  // In the case judged by the last turn, "that's wrong" adds one for the operator and silences the
  // two retractions after it; "ok" then makes the pending turn plain, so "my mistake" is the
  // lead's own, giving "1 1 0 0 0". The relay, interrupt and meta cases show what clears a pending
  // turn, and the reject, blank meta and reminder cases what leaves it in place.
  const Case cases[] = {
      {"acknowledged, nothing pending: peer", said("I was wrong, good catch"), "0 0 1 0 0"},
      {"unacknowledged, nothing pending: self", said("Correction: the count is 12"), "1 0 0 0 0"},
      {"acknowledged after a plain turn: operator", user_row("check the count") + said("I was wrong, you're right"),
       "0 1 0 0 0"},
      {"unacknowledged after a plain turn: self", user_row("check the count") + said("I misread the log"),
       "1 0 0 0 0"},
      {"after a correction: counted once", user_row("that's wrong") + said("I was wrong, you're right"), "0 1 0 0 0"},
      {"every message until the next turn judged by the last one",
       user_row("that's wrong") + said("I was wrong") + said("scratch that, again") + user_row("ok") +
           said("my mistake"),
       "1 1 0 0 0"},
      {"a relay resets to none", user_row("check it") +
                                     user_row("Another Claude session sent a message: the id is off") +
                                     said("good catch, I was wrong"),
       "0 0 1 0 0"},
      {"an interrupt counts and resets to none", user_row("check it") + user_row("[Request interrupted by user]") +
                                                     said("I was wrong, good catch"),
       "0 0 1 1 0"},
      {"a reject leaves the pending turn", user_row("check it") + rejected("true", kReject) +
                                               said("I was wrong, you're right"),
       "0 1 0 0 1"},
      {"a meta row with text resets", user_row("check it") + meta("Caveat: the messages below") +
                                          said("I was wrong, you're right"),
       "0 0 1 0 0"},
      {"a meta row without text does not", user_row("check it") + meta("  ") + said("I was wrong, you're right"),
       "0 1 0 0 0"},
      {"a reminder alone is no turn", user_row("check it") + user_row("<system-reminder>x</system-reminder>") +
                                          said("I was wrong, you're right"),
       "0 1 0 0 0"},
      {"a repeated row counted once", user_row("that's wrong", "u1") + user_row("that's wrong", "u1"), "0 1 0 0 0"},
      {"one message over three rows counted once",
       said("Correction: the count is 12", "m1") + said("Correction: the count is 12", "m1") +
           said("Correction: the count is 12", "m1"),
       "1 0 0 0 0"},
      {"messages without an id stand alone", said("Correction: a") + said("Correction: a"), "2 0 0 0 0"},
      {"lines that are not JSON are skipped", "not json\n" + said("I stand corrected") + "{\n", "1 0 0 0 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_window(c.transcript), c.counts) << c.what;
}

// The thinking block holds a retracting phrase too, but its type is not text. If the third block
// were judged, its "good catch" would add a peer count.
TEST(CorrectionMeterCount, OnlyTheFirstRetractingTextBlockOfAMessageCounts) {
  const std::string row =
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":"fine"},{"type":"thinking","text":"I was wrong"},{"type":"text","text":"I was wrong"},{"type":"text","text":"good catch, I was wrong"}]}})"
      "\n";
  // The second text block retracts without an acknowledgement; the third is never looked at.
  EXPECT_EQ(last_window(row), "1 0 0 0 0");
  // Content outside a message is not read for an assistant row. The zeros, not "no window", show
  // that the row still opened a window.
  EXPECT_EQ(last_window(R"({"type":"assistant","content":[{"type":"text","text":"I was wrong"}]})" "\n"), "0 0 0 0 0");
}

// Calls the test for corrections directly, without rows or turn origins around it.
TEST(CorrectionMeterCount, WrongNamesAFaultUnlessItAsksAboutOne) {
  struct Case {
    const char* text;
    bool correction;
  };
  // "What's Wrong here" checks that the look-back ignores case, and "wrongly filed" that only the
  // whole word matches. "nothing wrong with it" is turned away by what follows the word, the other
  // asking forms by what precedes it. The two cases without "wrong" rest on the operator pattern
  // alone.
  const Case cases[] = {
      {"the second count is wrong", true},
      {"what's wrong with the build?", false},
      {"What's Wrong here", false},
      {"there is something wrong", false},
      {"the deploy went wrong", false},
      {"nothing wrong with it", false},
      {"whats wrong, and the total is wrong", true},
      {"wrongly filed", false},
      {"no, that is the old id", true},
      {"why did you stop", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(correction_meter::is_operator_correction(c.text), c.correction) << c.text;
}

// Drives count_rejects on parsed rows, so the truth of is_error is judged here on whole documents;
// the in-place reading has its own test below.
TEST(CorrectionMeterCount, AnErroringResultReadingAsARejectionCounts) {
  struct Case {
    std::string is_error, content;
    std::uint64_t rejects;
  };
  // The phrase sits inside a text block, so it is found only because a content that is no string
  // is searched as dumped JSON.
  const std::string blocks = R"([{"type":"text","text":"The user doesn't want to proceed"}])";
  // The true forms include a non-empty string, array and object, not just true and 1. The last
  // case is an error whose text is no rejection, so the flag alone must not count.
  const Case cases[] = {
      {"true", kReject, 1},  {"1", kReject, 1},      {"\"yes\"", kReject, 1},  {"[0]", kReject, 1},
      {"{\"a\":1}", kReject, 1}, {"false", kReject, 0}, {"0", kReject, 0},       {"\"\"", kReject, 0},
      {"[]", kReject, 0},    {"null", kReject, 0},   {"true", blocks, 1},      {"true", R"("Traceback")", 0},
  };
  for (const auto& c : cases) {
    // A fresh window for each case keeps the counts from adding up across the table.
    correction_meter::Window w;
    correction_meter::count_rejects(Json::parse(rejected(c.is_error, c.content)), w);
    EXPECT_EQ(w.rejects, c.rejects) << c.is_error << " " << c.content;
  }
  // A row that carries its content itself, outside a message.
  correction_meter::Window w;
  // There is no message at all here, which makes count_rejects fall back to the row's own content.
  correction_meter::count_rejects(
      Json::parse(R"({"content":[{"type":"tool_result","is_error":true,"content":)" + kReject + "}]}"), w);
  EXPECT_EQ(w.rejects, 1u);
}

// Rows read in place and rows built whole must count alike: every truth form of
// `is_error`, escapes, a row id first seen on a row that counts nothing.
TEST(CorrectionMeterCount, RowsReadInPlaceCountAsTheirWholeDocuments) {
  struct Case {
    std::string is_error;
    const char* rejects;
  };
  // A false form keeps the row on the in-place path and a true one sends it to the full parse, so
  // the table holds both notions of truth to the same answers. -0 and 0.0 are there because they
  // are zero without being written as 0.
  const Case forms[] = {{"true", "1"}, {"1", "1"},       {"-1", "1"},     {"0.5", "1"},  {"\"x\"", "1"},
                        {"[0]", "1"},  {"{\"a\":1}", "1"}, {"false", "0"}, {"0", "0"},    {"0.0", "0"},
                        {"\"\"", "0"}, {"[]", "0"},      {"{}", "0"},     {"null", "0"}, {"-0", "0"}};
  for (const auto& f : forms)
    EXPECT_EQ(last_window(rejected(f.is_error, kReject)), std::string("0 0 0 0 ") + f.rejects) << f.is_error;
  // The same rejection inside a meta row, and in a row of another type.
  EXPECT_EQ(last_window(R"({"type":"user","isMeta":true,"message":{"content":[{"type":"tool_result","is_error":true,"content":)" +
                        kReject + "}]}}\n"),
            "0 0 0 0 1");
  // The row is neither an assistant's nor a user's and carries its content at the top, so both the
  // in-place check of that place and the fallback in count_rejects are needed for the 1.
  EXPECT_EQ(last_window(R"({"type":"progress","content":[{"type":"tool_result","is_error":1,"content":)" + kReject +
                        "}]}\n"),
            "0 0 0 0 1");
  // A tool call's row is counted by nothing but its id, which a later row then repeats.
  const std::string call =
      R"({"type":"assistant","uuid":"r1","message":{"content":[{"type":"tool_use","id":"t"}]}})" "\n";
  // The call is read in place and leaves r1 among the seen ids, so the correction that repeats it
  // is dropped. If quiet rows lost their ids, this would give an operator count of 1.
  EXPECT_EQ(last_window(call + user_row("that's wrong", "r1")), "0 0 0 0 0");
  // The same pair with another id counts, which shows that the zero above comes from the repeat
  // and not from the text.
  EXPECT_EQ(last_window(call + user_row("that's wrong", "r2")), "0 1 0 0 0");
  // Texts in parts beside a result that is no error, plain and escaped.
  EXPECT_EQ(last_window(R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":false},{"text":"that's wrong"}]}})" "\n"),
            "0 1 0 0 0");
  // The words are split over two blocks and escaped, so the row has to be built whole and its
  // texts read together.
  EXPECT_EQ(last_window(R"({"type":"user","message":{"content":[{"type":"text","text":"that\u0027s"},{"type":"text","text":"wrong\n"}]}})" "\n"),
            "0 1 0 0 0");
  // The escape spells the x of "text". A comparison with the raw bytes would miss the type, skip
  // the block and give 0.
  EXPECT_EQ(last_window(R"({"type":"assistant","message":{"content":[{"type":"te\u0078t","text":"I was wrong"}]}})" "\n"),
            "1 0 0 0 0");
  // Blanks before a row must not hide a boundary. "my error" falls in window 2, and the last
  // boundary opens an empty window 3, hence the zeros.
  EXPECT_EQ(last_window("  " + boundary() + said("my error") + "\t" + boundary()), "0 0 0 0 0");
  // The first row opens window 1 and, being a boundary, window 2 right after it.
  EXPECT_EQ(correction_meter::reading_of_claude("  " + boundary())["windows_total"], 2);
}

// Compares dumped text, so the order of the members is checked along with their values.
TEST(CorrectionMeterCount, WindowsOpenAtTheFirstRowAndAtEveryBoundary) {
  // The retraction follows a correction, so the pair makes one operator count and no self count.
  const std::string one = user_row("that's wrong") + said("Correction: x");
  EXPECT_EQ(correction_meter::reading_of_claude(one).dump(),
            R"({"windows_total":1,"recent":[{"window":1,"self_caught":0,"operator_caught":1,"peer_caught":0,"interrupts":0,"rejects":0}],"self_caught_window":0,"operator_caught_window":1,"correction_windows":[{"window":1,"self_caught":0,"operator_caught":1,"peer_caught":0,"interrupts":0,"rejects":0}]})");

  // Two boundaries in a row leave window 2 empty, and "my error" stays in window 1; neither is
  // among the last two windows reported. In window 4 both retractions are silenced by the
  // correction made in window 3, and only the reject counts.
  const std::string four = said("my error") + boundary() + boundary() + user_row("that's wrong") + boundary() +
                           said("I misstated it") + said("scratch that") + rejected("true", kReject);
  const Json r = correction_meter::reading_of_claude(four);
  EXPECT_EQ(r["windows_total"], 4);
  EXPECT_EQ(r["recent"].dump(),
            R"([{"window":3,"self_caught":0,"operator_caught":1,"peer_caught":0,"interrupts":0,"rejects":0},)"
            R"({"window":4,"self_caught":0,"operator_caught":0,"peer_caught":0,"interrupts":0,"rejects":1}])");
  EXPECT_EQ(r["correction_windows"], r["recent"]);
  // The pending correction of window 3 holds across the boundary.
  EXPECT_EQ(r["self_caught_window"], 0);
  // The open window comes first although it is the later one, and the closed one follows without
  // interrupts or rejects.
  EXPECT_EQ(correction_meter::render_line(r),
            "self_correction: window 4 (open) self 0 / operator 0 (interrupts 0, rejects 1); window 3 self 0 / "
            "operator 1");
  EXPECT_EQ(correction_meter::render_line(correction_meter::reading_of_claude(one)),
            "self_correction: window 1 (open) self 0 / operator 1 (interrupts 0, rejects 0)");
}

// Empty text, blank lines and broken JSON must all leave the list of windows empty, since only a
// parsed row opens one.
TEST(CorrectionMeterCount, ATranscriptWithoutARowHasNoWindow) {
  for (const std::string text : {"", "\n\n", "not json\n{\"open\":\n"}) {
    const Json r = correction_meter::reading_of_claude(text);
    EXPECT_EQ(r.dump(), R"({"windows_total":0,"recent":[],"correction_windows":[]})") << text;
    EXPECT_EQ(correction_meter::render_line(r), "self_correction: unmeasured (no compaction window read)");
    // The 5 stands for a count from an earlier reading: it has to become null, while "scope",
    // which add_data does not own, stays. "correction_windows" is an empty array here because the
    // reading does have that member.
    Json data = Json::parse(R"({"scope":"a","self_caught_window":5})");
    correction_meter::add_data(r, data);
    EXPECT_EQ(data.dump(),
              R"({"scope":"a","self_caught_window":null,"operator_caught_window":null,"correction_windows":[]})");
  }
}

// Passes each kind of outcome in directly, so no transcript has to be found on the machine running
// the test.
TEST(CorrectionMeterCount, TheTranscriptFoundDecidesWhetherItIsMeasured) {
  using lead_checkin::OwnTranscript;
  auto reading = [](const lead_checkin::TranscriptOutcome& o) { return correction_meter::r_correction_meter_of(o); };
  // The text holds a retraction that would count under another harness, so the unmeasured answer
  // can come only from the harness name.
  auto codex = reading(OwnTranscript(std::string(said("I was wrong")), std::nullopt, "codex"));
  ASSERT_TRUE(std::holds_alternative<Json>(codex));
  EXPECT_EQ(std::get<Json>(codex).dump(),
            R"({"unmeasured":"no compaction windows to count corrections in for harness codex"})");
  Json data = Json::object();
  correction_meter::add_data(std::get<Json>(codex), data);
  // All three members are null here, "correction_windows" too, unlike the empty array of a
  // measured transcript without rows.
  EXPECT_EQ(data.dump(), R"({"self_caught_window":null,"operator_caught_window":null,"correction_windows":null})");

  // An unmeasured transcript is still a Json value, and its reason has to reach the rendered line
  // unchanged.
  auto none = reading(lead_checkin::TranscriptUnmeasured{"no transcript store reader for harness gemini"});
  ASSERT_TRUE(std::holds_alternative<Json>(none));
  EXPECT_EQ(correction_meter::render_line(std::get<Json>(none)),
            "self_correction: unmeasured (no transcript store reader for harness gemini)");

  // A failure has to come back as the string alternative with its text untouched, so a caller can
  // tell it from an unmeasured reading.
  auto failed = reading(std::string("transcript unreadable: gone"));
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "transcript unreadable: gone");

  auto claude = reading(OwnTranscript(std::string(said("I was wrong")), std::nullopt, "claude"));
  ASSERT_TRUE(std::holds_alternative<Json>(claude));
  EXPECT_EQ(std::get<Json>(claude)["self_caught_window"], 1);
}

}  // namespace
}  // namespace jiv
