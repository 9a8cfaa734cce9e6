/*
 * Checks that feeding every line reader in one shared pass gives the same results as running each
 * reader alone over the same text. Synthetic Claude and Codex transcripts go down both paths, with
 * the same start time, clock and parameters, and the results are compared reader by reader. The
 * presence of each scan is asserted before its value, because a scan that was wrongly left out
 * would otherwise skip its comparison unnoticed. Further tests cover a subagents folder that
 * appears after the pass and transcripts that were never found.
 */
#include "checkin/beat/transcript_pass.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// Rows of every kind the line readers look for, and the rows that only look
// like them: escaped names, meta rows, side chains, blank and broken lines.
std::string mixed_claude() {
  std::vector<std::string> rows = {
      R"({"type":"user","timestamp":"2026-01-01T00:00:01Z","message":{"role":"user","content":"go on with the next node"}})",
      R"({"type":"assistant","message":{"role":"assistant","stop_reason":"end_turn","content":[{"type":"text","text":"Should I merge x-1 now? Your call."}]}})",
      R"({"type":"user","timestamp":"2026-01-01T00:00:03Z","message":{"role":"user","content":"<task-notification><task-id>t1</task-id><status>completed</status><subagent_tokens>120</subagent_tokens></task-notification>"}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-1","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-1","content":"Usage: jiv x"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-2","name":"TaskStop","input":{"task_id":"t2"}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu-2","content":[{"type":"text","text":"refused: gate_mutex"}]}]}})",
      R"({"type":"user","isMeta":true,"timestamp":"2026-01-01T00:00:08Z","message":{"role":"user","content":"Stop hook feedback: go on"}})",
      R"({"type":"attachment","timestamp":"2026-01-01T00:00:09Z","attachment":{"type":"invoked_skills","skills":[{"name":"alpha","content":"Base directory for this skill: /nowhere/alpha\n\nDo the alpha steps."},{"name":"beta","content":"Base directory for this skill: /nowhere/beta\n\nDo the beta steps."}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu-3","name":"Skill","input":{"skill":"alpha"}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_\u0075se","id":"tu-4","name":"Sk\u0069ll","input":{"skill":"beta"}}]}})",
      R"({"type":"user","timestamp":"2026-01-01T00:00:12Z","message":{"role":"\u0075ser","content":"caf\u00e9 [cache-keepalive]"}})",
      R"(  {"type":"user","timestamp":"2026-01-01T00:00:13Z","message":{"role":"user","content":"padded"}}  )" "\r",
      R"({"type":"assistant","isSidechain":true,"message":{"stop_reason":"end_turn","content":[{"type":"text","text":"Should I merge x-1 now?"}]}})",
      R"(not json "user" tool_use <task-notification> "TaskStop" "end_turn")",
      "",
      R"({"type":"user","timestamp":"2026-01-01T00:00:16Z","message":{"role":"user","content":"<task-notification><task-id>t2</task-id><status>failed</status><subagent_tokens>300</subagent_tokens></task-notification>"}})",
  };
  std::string text;
  // Four rounds of 17 rows make 68 lines. The same question, tool ids and task ids come back each
  // round, and the timestamps jump back from second 16 to second 1, so readers that carry state
  // between lines are exercised beyond a first sighting.
  for (int round = 0; round < 4; ++round)
    for (const auto& r : rows) text += r + "\n";
  return text;
}

// The same assistant question appears twice with a user message in between, and the function call
// is tied to its output by call_id c1. This gives the Codex branches of the readers a repeat and a
// failed command to work on.
std::string mixed_codex() {
  return R"({"timestamp":"2026-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go on"}]}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"function_call","call_id":"c1","name":"shell"}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"command not found"}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Should I restart it? Let me know."}]}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"lead check-in"}]}})"
         "\n"
         R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Should I restart it? Let me know."}]}})"
         "\n";
}

// What each reader's own entry point gives over the text, read alone.
struct Alone {
  Json wake, refusal, replies, skill;
  // Holds either the dumped reading or the error text, so success and failure compare alike as one
  // string. It stays empty when the transcript has no path.
  std::string subagents;
};

// The baseline side of the comparison. The 3, false and 600 passed here must match those given to
// the scans in the test below; changing one side alone makes the results differ for reasons
// unrelated to the shared pass.
Alone alone(const OwnTranscript& t, std::optional<double> since, std::chrono::system_clock::time_point now) {
  Alone a;
  a.wake = wake_meter::wake_meter_text(t.harness, t.text, since);
  a.refusal = refusal_rate::rate_from_text(t.harness, t.text, 3, false);
  a.replies = Json(repeated_asks::replies_of(t.harness, t.text));
  a.skill = skill_drift::fold(t.text);
  if (t.path) {
    auto held = subagent_hold::reading_in(*t.path, t.text, now, 600);
    a.subagents = held ? held->dump() : held.error();
  }
  return a;
}

// The transcript as the store reader hands it over once it checked the text whole.
OwnTranscript checked(OwnTranscript t) {
  // pass_over hands this flag to the shared line, so running the same text with and without it
  // shows that the flag does not change any result.
  t.checked_utf8 = true;
  return t;
}

TEST(TranscriptPass, EachReaderTakesFromTheOnePassWhatItReadsAlone) {
  const fs::path claude_path = tree() / "p" / "lead.jsonl";
  const std::string claude = mixed_claude();
  write_file(claude_path, claude);
  const fs::path subagents = tree() / "p" / "lead" / "subagents";
  // The folder has to exist before pass_over runs, because that is when it decides whether to
  // create the subagent scan. The file names carry the task ids t1 and t2 used by the
  // notifications in the transcript.
  write_file(subagents / "agent-t1.jsonl", "{}\n");
  write_file(subagents / "agent-t2.jsonl", "{}\n");
  // Set an hour ahead of the files just written and fixed once, so both paths measure the agents'
  // age from the same instant.
  const auto now = time_text::now() + std::chrono::hours(1);
  // 1767225605 is 2026-01-01T00:00:05Z, which falls between the rows stamped at seconds 3 and 8.
  // The wake meter is thus compared both with no previous beat and with one that splits each
  // round.
  for (auto since : {std::optional<double>(), std::optional<double>(1767225605.0)}) {
    // Each entry reaches a different set of readers: Claude with a path gets all five, Claude
    // without a path loses the subagent scan, Codex also loses skill drift, and opencode keeps the
    // wake meter alone. The Codex path is not written to disk, which does no harm as pass_over
    // looks at the path for Claude only.
    const OwnTranscript found[] = {
        OwnTranscript(claude, claude_path, "claude"),
        checked(OwnTranscript(claude, claude_path, "claude")),
        OwnTranscript(claude, std::nullopt, "claude"),
        OwnTranscript(mixed_codex(), tree() / "rollout.jsonl", "codex"),
        checked(OwnTranscript(mixed_codex(), tree() / "rollout.jsonl", "codex")),
        OwnTranscript(claude, std::nullopt, "opencode"),
    };
    for (const auto& t : found) {
      SCOPED_TRACE(t.harness + (t.path ? " with a file" : " without a file") + (t.checked_utf8 ? ", checked" : ""));
      const Alone want = alone(t, since, now);
      TranscriptPass pass = pass_over(TranscriptOutcome(t), since);
      ASSERT_TRUE(pass.wake_meter.has_value());
      EXPECT_EQ(pass.wake_meter->value(), want.wake);
      ASSERT_EQ(pass.refusal_rate.has_value(), t.harness != "opencode");
      if (pass.refusal_rate) {
        EXPECT_EQ(pass.refusal_rate->rate(3, false), want.refusal);
      }
      ASSERT_EQ(pass.repeated_asks.has_value(), t.harness == "claude" || t.harness == "codex");
      if (pass.repeated_asks) {
        EXPECT_EQ(Json(pass.repeated_asks->replies()), want.replies);
      }
      ASSERT_EQ(pass.skill_drift.has_value(), t.harness == "claude");
      if (pass.skill_drift) {
        EXPECT_EQ(pass.skill_drift->value(), want.skill);
      }
      // A path is enough for this condition only because the subagents folder was created above;
      // pass_over also requires the folder, or an error while looking for it.
      ASSERT_EQ(pass.subagents.has_value(), t.harness == "claude" && t.path.has_value());
      if (pass.subagents) {
        // The scan replaces only the line-by-line part; path, text, clock and limit are still
        // passed, and the outcome is flattened to one string just as in the baseline.
        auto held = subagent_hold::reading_scanned(*t.path, t.text, &*pass.subagents, now, 600);
        EXPECT_EQ(held ? held->dump() : held.error(), want.subagents);
      }
    }
  }
  // The table reaches what each reader counts, so agreeing says something.
  const Alone claude_alone = alone(OwnTranscript(claude, claude_path, "claude"), std::nullopt, now);
  // Two readers that both found nothing would agree as well, so these checks require non-zero
  // counts from the Claude text.
  EXPECT_GT(claude_alone.wake["user"].get<std::uint64_t>(), 0u);
  EXPECT_GT(claude_alone.wake["machine"].get<std::uint64_t>(), 0u);
  EXPECT_GT(claude_alone.wake["tokens_session"].get<std::uint64_t>(), 0u);
  EXPECT_GT(claude_alone.refusal["refused"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(claude_alone.replies.empty());
  EXPECT_EQ(claude_alone.skill["carried"], 1);
  // The subagent result is kept as text, so the count is looked for in its dump; an error text
  // would fail here and be printed.
  EXPECT_NE(claude_alone.subagents.find("\"held_idle\":1"), std::string::npos) << claude_alone.subagents;
}

// When the pass starts there is no subagents folder, so no subagent scan is made, while the other
// readers still run. Once the folder appears, the caller passes a null scan and the reader must
// work from the full text itself, finding the one agent t1.
TEST(TranscriptPass, ASubagentsFolderMadeAfterThePassIsReadForItself) {
  const fs::path path = tree() / "q" / "lead.jsonl";
  const std::string text = mixed_claude();
  write_file(path, text);
  TranscriptPass pass = pass_over(TranscriptOutcome(OwnTranscript(text, path, "claude")), std::nullopt);
  EXPECT_FALSE(pass.subagents.has_value());
  EXPECT_TRUE(pass.wake_meter.has_value());
  // This write must stay after pass_over; done earlier, the scan would exist and the null-scan
  // route would not be tested.
  write_file(subagent_hold::subagents_dir(path) / "agent-t1.jsonl", "{}\n");
  const auto now = time_text::now() + std::chrono::hours(1);
  auto held = subagent_hold::held_idle_scanned(path, text, pass.subagents ? &*pass.subagents : nullptr, now, 600);
  ASSERT_TRUE(held.has_value()) << held.error();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->front().id, "t1");
}

// Both outcomes without a transcript, an error text and an unmeasured reason, must leave every
// scan empty. That includes the wake meter, which is present for any transcript that was found.
TEST(TranscriptPass, ATranscriptNotFoundFeedsNoReader) {
  for (const TranscriptOutcome& t : {TranscriptOutcome(std::string("unreadable")),
                                     TranscriptOutcome(TranscriptUnmeasured{"no reader"})}) {
    TranscriptPass pass = pass_over(t, std::nullopt);
    EXPECT_FALSE(pass.wake_meter || pass.refusal_rate || pass.subagents || pass.repeated_asks || pass.skill_drift);
  }
}

}  // namespace
}  // namespace jiv::lead_checkin
