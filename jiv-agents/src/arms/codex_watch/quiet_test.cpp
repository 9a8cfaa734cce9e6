/*
 * Pins the quiet-recovery rules for a codex worker by feeding them hand-made episodes, transcript
 * texts and clock values. The work runs in two steps: the tail reading turns transcript lines into
 * a Tail, and action weighs that Tail against the stored Episode, changing the episode in place
 * and returning the decision. Markers tie the steps together, since a nudge text carries one and
 * finding it in the transcript later proves the nudge was read. The remaining tests fix the
 * episode's stored form and the exact wording of markers and nudges.
 */
#include "arms/codex_watch/quiet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::codex_watch::quiet {
namespace {

using K = Action::Kind;
// Case times are offsets from this value in seconds: A + 900 is 15 minutes of quiet, A + 1800 is
// 30 and A + 2700 is 45.
constexpr std::int64_t A = 1'800'000'000;  // the spell's start, seconds

// The other fields keep their defaults, so comparing against at(A) also proves that no flag, stage
// or pending marker was set.
Episode at(std::int64_t activity) {
  Episode e;
  e.activity = activity;
  return e;
}
// Builds the marker from the episode's own activity time, so at(A) with stage 1 gives
// "quiet-recovery:s:1800000000:1". The pending time is fixed at A + 900, which makes A + 960 one
// minute after it. The cases use stage 3 for a resume.
Episode with_pending(Episode e, std::uint8_t stage, bool recovered = false) {
  e.pending = Pending{"quiet-recovery:s:" + std::to_string(e.activity) + ":" + std::to_string(stage), A + 900, stage};
  e.recovered = recovered;
  return e;
}
// Takes and returns the episode by value, so the helpers nest: staged(with_pending(at(A), 3,
// true), 2) holds a pending marker and a read stage at once.
Episode staged(Episode e, std::uint8_t read) {
  e.read_stage = read;
  return e;
}
// Leaves started_at unset, so these tails give the ladder a latest time but no task start.
Tail quiet_since(std::int64_t latest, bool failed = false, bool read = false) {
  Tail t;
  t.latest = latest;
  t.failed = failed;
  t.read = read;
  return t;
}

// The ladder over injected episodes, tails and clocks: each case gives the
// decision and what the episode holds after it.
TEST(QuietLadder, TheDecisionAsOneTable) {
  // Sets every field that new activity has to clear: pending marker, read stage, recovered,
  // escalated and the reason. Its case expects a plain at(A + 100) afterwards, so a field that
  // survives the reset fails the comparison.
  Episode reset_from = staged(with_pending(at(A), 3, true), 2);
  reset_from.escalated = true;
  reset_from.recovery_reason = "thread resume refused";
  // Its case runs 99,999 seconds in with the worker gone, far past every step of the ladder, so
  // the escalated flag alone explains why nothing is decided.
  Episode escalated = staged(at(A), 2);
  escalated.escalated = true;
  // Paired with at(0), which knows no activity: the episode must take A from this tail and nudge
  // 900 seconds later.
  Tail started;
  started.started_at = A;
  started.latest = A;
  // An empty want is the default Action, which means do nothing. Only a nudge carries a stage, 1
  // or 2; resume and escalate carry 0.
  struct Case {
    const char* name;
    Episode e;
    Tail t;
    std::int64_t now;
    bool eligible, gone;
    Action want;
    Episode after;
  } cases[] = {
      {"14 min quiet: nothing", at(A), quiet_since(A), A + 899, true, false, {}, at(A)},
      {"15 min quiet: the first nudge", at(A), quiet_since(A), A + 900, true, false, {K::Nudge, 1}, at(A)},
      {"a failed last turn nudges at once", at(A), quiet_since(A, true), A + 5, true, false, {K::Nudge, 1}, at(A)},
      {"a read first nudge: no resume", with_pending(at(A), 1), quiet_since(A, false, true), A + 960, true, false, {},
       staged(at(A), 1)},
      {"an unread first nudge: a resume", with_pending(at(A), 1), quiet_since(A), A + 960, true, false, {K::Resume, 0},
       with_pending(at(A), 1)},
      {"first nudge read, 29:59 quiet", staged(at(A), 1), quiet_since(A), A + 1799, true, false, {}, staged(at(A), 1)},
      {"first nudge read, 30 min: the second", staged(at(A), 1), quiet_since(A), A + 1800, true, false, {K::Nudge, 2},
       staged(at(A), 1)},
      {"second nudge read, 44:59 quiet", staged(at(A), 2), quiet_since(A), A + 2699, true, false, {}, staged(at(A), 2)},
      {"second nudge read, 45 min: help", staged(at(A), 2), quiet_since(A), A + 2700, true, false, {K::Escalate, 0},
       staged(at(A), 2)},
      {"a read resume, 45 min: help", with_pending(at(A), 3, true), quiet_since(A, false, true), A + 2700, true, false,
       {K::Escalate, 0}, [] {
         // Reading the resume marker moves its stage 3 into read_stage and clears pending, while
         // recovered stays set. At 2700 seconds the answer is therefore help and not a second
         // resume.
         Episode e = staged(at(A), 3);
         e.recovered = true;
         return e;
       }()},
      {"an unread resume: help", with_pending(at(A), 3, true), quiet_since(A), A + 960, true, false, {K::Escalate, 0},
       with_pending(at(A), 3, true)},
      {"an escalated spell waits", escalated, quiet_since(A), A + 99'999, true, true, {}, escalated},
      {"new activity resets everything", reset_from, quiet_since(A + 100), A + 200, true, false, {}, at(A + 100)},
      {"a gone worker is resumed", at(A), quiet_since(A), A + 1, false, true, {K::Resume, 0}, at(A)},
      {"a gone worker already resumed: help", [] {
         // With recovered set the one resume is already spent; the row above differs only in this
         // flag and gets a resume.
         Episode e = at(A);
         e.recovered = true;
         return e;
       }(),
       quiet_since(A), A + 1, false, true, {K::Escalate, 0}, [] {
         // The expected episode equals the input: action returns Escalate without setting
         // escalated itself, and the same holds for the other help rows.
         Episode e = at(A);
         e.recovered = true;
         return e;
       }()},
      {"not eligible: never nudged for quiet", at(A), quiet_since(A), A + 5000, false, false, {}, at(A)},
      {"not eligible: a failed turn is not nudged", at(A), quiet_since(A, true), A + 5, false, false, {}, at(A)},
      {"not eligible: an unread nudge still resumes", with_pending(at(A), 1), quiet_since(A), A + 960, false, false,
       {K::Resume, 0}, with_pending(at(A), 1)},
      {"nothing known and not failed: nothing", at(0), Tail{}, A, true, false, {}, at(0)},
      {"a fresh episode starts at the last task start", at(0), started, A + 900, true, false, {K::Nudge, 1}, at(A)},
      {"a failed turn with nothing known still nudges", at(0), quiet_since(0, true), A, true, false, {K::Nudge, 1},
       at(0)},
      {"a clock behind the spell: nothing", at(A), quiet_since(A), A - 10'000, true, false, {}, at(A)},
  };
  for (auto& c : cases) {
    // The decision edits the episode it is given, so both the return value and this copy are
    // checked.
    Episode e = c.e;
    EXPECT_EQ(action(e, c.t, c.now, c.eligible, c.gone), c.want) << c.name;
    EXPECT_EQ(e, c.after) << c.name;
  }
}

// Builds one transcript line ending in a newline. The arguments are pasted in unescaped, so
// payload must already be valid JSON; an empty payload leaves the key out altogether.
std::string line(const std::string& ts, const std::string& outer, const std::string& payload = "") {
  std::string l = R"({"timestamp":")" + ts + R"(","type":")" + outer + "\"";
  if (!payload.empty()) l += R"(,"payload":)" + payload;
  return l + "}\n";
}
const std::string T0 = "2027-01-15T08:00:00Z";  // A1
const std::string T1 = "2027-01-15T08:01:00Z";  // A1 + 60
const std::string T2 = "2027-01-15T08:02:00Z";  // A1 + 120
// Expected tails are computed from this number, so it has to move together with T0, T1 and T2.
constexpr std::int64_t A1 = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The tail reading over transcript texts: which lines are activity, when a
// turn counts as failed, when a marker counts as read.
TEST(QuietTail, TheReadingAsOneTable) {
  // The Tail values in this test list started_at, latest, failed and read, in that order.
  ASSERT_EQ(*read_tail_text(line(T0, "assistant"), false, std::nullopt), (Tail{std::nullopt, A1, false, false}));
  // With this marker pending, the line that holds it sets read and leaves latest alone. With
  // nothing pending, the same line is ordinary activity at A1 + 120.
  const std::string mark = "quiet-recovery:s:1:1";
  // A want of nullopt means nothing to judge, which differs from a Tail whose latest is 0. In the
  // first row the times run T0, T1, T0 and latest is A1 + 60, so the newest time wins and not the
  // last line's.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> pending;
    std::optional<Tail> want;
  } cases[] = {
      {"outer activity kinds", line(T0, "user") + line(T1, "tool") + line(T0, "response_item"), std::nullopt,
       Tail{std::nullopt, A1 + 60, false, false}},
      {"a task start sets the start and is activity",
       line(T1, "event_msg", R"({"type":"task_started"})"), std::nullopt, Tail{A1 + 60, A1 + 60, false, false}},
      {"a failed turn", line(T0, "event_msg", R"({"type":"task_started"})") +
                            line(T1, "event_msg", R"({"type":"task_complete","error":{"message":"boom"}})"),
       std::nullopt, Tail{A1, A1 + 60, true, false}},
      {"a turn ended without error", line(T1, "event_msg", R"({"type":"task_complete","error":null})"), std::nullopt,
       Tail{std::nullopt, A1 + 60, false, false}},
      {"an error followed by activity is not failed",
       line(T1, "event_msg", R"({"type":"task_complete","error":"x"})") + line(T2, "assistant"), std::nullopt,
       Tail{std::nullopt, A1 + 120, false, false}},
      {"an inner type without a payload is the line's own", line(T1, "item_completed"), std::nullopt,
       Tail{std::nullopt, A1 + 60, false, false}},
      {"other kinds are not activity", line(T1, "session_meta") + line(T2, "event_msg", R"({"type":"token_count"})"),
       std::nullopt, std::nullopt},
      {"a line without a time counts for no time", "{\"type\":\"assistant\"}\n", std::nullopt, std::nullopt},
      {"a marker line while pending is read, not activity",
       line(T0, "assistant") + R"({"timestamp":")" + T2 + R"(","type":"user","text":"[)" + mark + "]\"}\n", mark,
       Tail{std::nullopt, A1, false, true}},
      {"a marker only in a line that is not JSON is not read", line(T0, "assistant") + "not json " + mark + "\n", mark,
       Tail{std::nullopt, A1, false, false}},
      {"once nothing is pending the marker line is judged as any other",
       R"({"timestamp":")" + T2 + R"(","type":"user","text":"[)" + mark + "]\"}\n", std::nullopt,
       Tail{std::nullopt, A1 + 120, false, false}},
      {"an empty transcript: nothing to judge", "", std::nullopt, std::nullopt},
      {"a read marker alone is something to judge",
       R"({"type":"user","text":")" + mark + "\"}\n", mark, Tail{std::nullopt, 0, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tail_text(c.text, false, c.pending), c.want) << c.name;
}

// A transcript over 256 KiB is read from 256 KiB before its end, and the
// partial line it starts inside is dropped: here that line holds the only
// activity, so nothing is left to judge.
TEST(QuietTail, ALongTranscriptDropsItsFirstPartialLine) {
  const auto dir = jiv::testing::tree();
  const std::string filler(100, 'x');
  // This activity line sits at the very start, so it is seen only when the file is read whole.
  std::string big = line(T0, "assistant");
  // One long line straddling the cut: its tail end holds an activity line's text.
  std::string straddle = R"({"timestamp":")" + T2 + R"(","type":"assistant","pad":")" + std::string(300'000, 'p') + "\"}\n";
  // The bound is 262,144 bytes and the middle line alone exceeds 300,000, so the cut falls inside
  // it and the T0 line lies wholly before it. The session_meta line that remains is not activity.
  jiv::testing::write_file(dir / "long.jsonl", big + straddle + line(T1, "session_meta"));
  EXPECT_EQ(tail(dir / "long.jsonl", std::nullopt), std::nullopt);
  // Now a whole activity line follows the cut. The result is T1, A1 + 60; had the partial line
  // been counted, it would be T2, A1 + 120.
  jiv::testing::write_file(dir / "long2.jsonl", big + straddle + line(T1, "assistant"));
  EXPECT_EQ(tail(dir / "long2.jsonl", std::nullopt), (Tail{std::nullopt, A1 + 60, false, false}));
  jiv::testing::write_file(dir / "short.jsonl", big + line(T1, "session_meta"));
  EXPECT_EQ(tail(dir / "short.jsonl", std::nullopt), (Tail{std::nullopt, A1, false, false}))
      << "a file within the bound keeps its first line";
  // A file that does not exist gives the same answer as a transcript with nothing to judge.
  EXPECT_EQ(tail(dir / "missing.jsonl", std::nullopt), std::nullopt);
}

TEST(QuietEpisode, TheCodecKeepsItsKeyOrderAndRefusesWhatItCannotRead) {
  Episode e;
  e.activity = A;
  e.read_stage = 1;
  // Encoded as an array of marker, time and stage in that order, which is why the two-element
  // pending further down is refused.
  e.pending = Pending{"quiet-recovery:s:1:resume", A + 5, 3};
  e.recovered = true;
  // The quotes check that the reason is escaped on the way out and restored on the way in.
  e.recovery_reason = "why \"quoted\"";
  const std::string text = encode(e);
  EXPECT_EQ(text, R"({"activity":1800000000,"read_stage":1,"pending":["quiet-recovery:s:1:resume",1800000005,3],)"
                  R"("escalated":false,"recovered":true,"recovery_reason":"why \"quoted\""})");
  EXPECT_EQ(*decode(text), e);
  // Only activity, read_stage and escalated are given here; pending, recovered and recovery_reason
  // fall back to their defaults.
  EXPECT_EQ(*decode(R"({"activity":7,"read_stage":0,"escalated":false,"later":1})"), at(7))
      << "optional keys default, unknown keys are ignored";
  // In turn: no JSON, an array in place of an object, no activity, a read_stage one past what
  // eight bits hold, no escalated, a fractional activity, and a pending without its stage.
  for (const char* bad : {"not json", "[]", R"({"read_stage":0,"escalated":false})",
                          R"({"activity":1,"read_stage":256,"escalated":false})",
                          R"({"activity":1,"read_stage":0})", R"({"activity":1.5,"read_stage":0,"escalated":false})",
                          R"({"activity":1,"read_stage":0,"escalated":false,"pending":["m",1]})"})
    EXPECT_FALSE(decode(bad)) << bad;
  // The error has to name the missing key, so a damaged episode can be diagnosed from the message
  // alone.
  EXPECT_NE(decode(R"({"read_stage":0,"escalated":false})").error().find("activity"), std::string::npos);
}

TEST(QuietTexts, MarkersAndNudgeTexts) {
  const std::string m = marker("0f0e", 42, "1");
  EXPECT_EQ(m, "quiet-recovery:0f0e:42:1");
  // The first nudge leaves out the resume command although it is passed in; only the second nudge
  // quotes it.
  EXPECT_EQ(nudge_text(1, false, "n-1", "codex resume x", m),
            "control: quiet 15 min on n-1, what blocks you? continue or emit <help>. [quiet-recovery:0f0e:42:1]");
  EXPECT_EQ(nudge_text(1, true, "n-1", "codex resume x", m),
            "control: previous turn failed on n-1. Continue the assigned work or emit <help>. "
            "[quiet-recovery:0f0e:42:1]");
  // The marker closes the text in square brackets, the form in which the tail cases above find it
  // in a transcript line.
  EXPECT_EQ(nudge_text(2, false, "n-1", "codex resume x", "M"),
            "control: quiet 30 min on n-1. Continue or emit <help>. Exact harness resume: codex resume x [M]");
}

}  // namespace
}  // namespace jiv::codex_watch::quiet
