/*
 * Pins how a stop event becomes a Fire: which session ids are tried and in what order, which
 * harness is assumed, how one manifest field is read and which form a block takes on output. The
 * tests are mostly tables of cases run in a loop. Where the result hangs on environment variables,
 * a case runs inside an EnvScope built from quiet(), so a harness session around the test run does
 * not change the outcome.
 */
#include "hooks/stop/fire.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::stop {
namespace {

using testing::EnvScope;

// Entries passed in win, because try_emplace leaves an existing key alone. For example,
// {"CODEX_THREAD_ID", "t"} keeps "t" and the other seven names are added as nullopt, not as empty
// strings.
std::map<std::string, std::optional<std::string>> quiet(std::map<std::string, std::optional<std::string>> set = {}) {
  for (const char* k : {"JIV_HARNESS", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "GEMINI_SESSION_ID", "CLAUDECODE",
                        "CLAUDE_PLUGIN_ROOT", "CODEX_SESSION_ID", "OPENCODE_SESSION_ID"})
    set.try_emplace(k, std::nullopt);
  return set;
}

// A file called chat_history.jsonl takes its name from the parent directory, so without a parent
// it has none. Otherwise only the .jsonl ending is cut, and raw.log stays whole.
TEST(TranscriptBasename, Forms) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {{"/g/abc-123/chat_history.jsonl", "abc-123"}, {"/t/s1.jsonl", "s1"}, {"/t/raw.log", "raw.log"},
               {"chat_history.jsonl", std::nullopt},         {"", std::nullopt},    {"/t/dir/", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(transcript_basename(c.path), c.want) << c.path;
}

// The order is session id, then a UUID that ends the transcript name after a dash, then the whole
// name; an id already listed is not added again. A Codex thread id that does not end the
// transcript name, like "T" with k.jsonl, is left out.
TEST(BuildFire, CandidatesInOrderWithoutRepeats) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    std::string session_id, transcript;
    std::optional<std::string> codex_thread;
    std::vector<std::string> want;
  } cases[] = {
      {"same id once", "S1", "/t/S1.jsonl", std::nullopt, {"S1"}},
      {"uuid after a dash", "", "/t/run-" + uuid + ".jsonl", std::nullopt, {uuid, "run-" + uuid}},
      {"uuid needs the dash", "", "/t/runx" + uuid + ".jsonl", std::nullopt, {"runx" + uuid}},
      {"codex thread at the end", "S", "/t/rollout-2025-" + uuid + ".jsonl", uuid, {"S", uuid, "rollout-2025-" + uuid}},
      {"codex thread elsewhere", "S", "/t/k.jsonl", std::string("T"), {"S", "k"}},
      {"nothing", "", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EnvScope env(quiet({{"CODEX_THREAD_ID", c.codex_thread}}));
    Fire f = build_fire(c.session_id, c.transcript, "", std::nullopt, std::nullopt);
    EXPECT_EQ(f.raw_identity_candidates, c.want) << c.name;
    // The primary id is the first candidate, or empty when there is none.
    EXPECT_EQ(f.primary_id, c.want.empty() ? "" : c.want[0]) << c.name;
  }
}

// Each rule is tested against a weaker one that would answer otherwise: JIV_HARNESS beats a Codex
// id, and a transcript under the Claude projects directory beats two other ids. Two harness ids
// with no stronger rule give no answer rather than a guess.
TEST(DetectHarness, RulesInOrder) {
  std::string home = testing::tree().string();
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string transcript, turn;
    std::optional<std::string> want;
  } cases[] = {
      {"explicit", {{"JIV_HARNESS", "pi"}, {"CODEX_THREAD_ID", "t"}}, "", "", "pi"},
      {"claude projects",
       {{"CODEX_THREAD_ID", "t"}, {"GEMINI_SESSION_ID", "g"}},
       home + "/.claude/projects/p/x.jsonl",
       "",
       "claude"},
      {"outside projects", {{"GEMINI_SESSION_ID", "g"}}, home + "/.claude/projectsx/x.jsonl", "", "gemini"},
      {"two harnesses", {{"CODEX_THREAD_ID", "t"}, {"GEMINI_SESSION_ID", "g"}}, "/x.jsonl", "", std::nullopt},
      {"turn id means codex", {}, "", "turn-1", "codex"},
      {"nothing", {{"CLAUDE_CODE_SESSION_ID", ""}}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = quiet(c.env);
    // The projects rule depends on the home directory, so HOME must match the transcripts above.
    // "projectsx" checks that a shared text prefix is not taken for the directory.
    env["HOME"] = home;
    EnvScope scope(env);
    EXPECT_EQ(detect_harness(c.transcript, c.turn), c.want) << c.name;
  }
}

TEST(FirstRawField, NullAndEmptyAreAbsent) {
  // The first harness_session_id is "null" and must be passed over for the later "abc". The url
  // line shows that only the first colon splits key from value.
  std::string text =
      "---\r\nharness_session_id: \"null\"\r\nharness_session_id:   \"abc\"  \nno colon here\nurl: http://x:1\n"
      "empty:\n";
  EXPECT_EQ(first_raw_field(text, {"harness_session_id"}), std::optional<std::string>("abc"));
  EXPECT_EQ(first_raw_field(text, {"url"}), std::optional<std::string>("http://x:1"));
  EXPECT_EQ(first_raw_field(text, {"empty", "missing"}), std::nullopt);
  EXPECT_EQ(first_raw_field(text, {"Harness_session_id"}), std::nullopt);
}

// CLAUDECODE counts only when it is exactly "1", and an id of another harness switches to exit
// code 2 with the text on stderr.
TEST(EmitBlockForHarness, ClaudeFormOnlyWithoutAnotherHarness) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string out, err;
  } cases[] = {
      {{{"CLAUDECODE", "1"}}, 0, "{\"decision\":\"block\",\"reason\":\"say \\\"hi\\\"\\n\"}\n", ""},
      {{{"CLAUDE_PLUGIN_ROOT", "/p"}}, 0, "{\"decision\":\"block\",\"reason\":\"say \\\"hi\\\"\\n\"}\n", ""},
      {{{"CLAUDECODE", "1"}, {"OPENCODE_SESSION_ID", "o"}}, 2, "", "target stop-hook: say \"hi\"\n\n"},
      {{{"CLAUDECODE", "true"}}, 2, "", "target stop-hook: say \"hi\"\n\n"},
      {{{"CODEX_THREAD_ID", "t"}}, 2, "", "target stop-hook: say \"hi\"\n\n"},
  };
  for (const auto& c : cases) {
    EnvScope env(quiet(c.env));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = emit_block_for_harness("say \"hi\"\n");
    // Both captures must end in every round, since gtest allows one capture per stream at a time.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace jiv::stop
