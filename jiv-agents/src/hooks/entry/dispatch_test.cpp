#include "hooks/entry/dispatch.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/fuzz_input.h"
#include "base/testkit/test_env.h"
#include "hooks/core/adapter.h"
#include "hooks/core/payload.h"
#include "hooks/guards/bin_install_guard.h"
#include "hooks/guards/pipe_guard.h"
#include "hooks/guards/refusal_streak.h"
#include "hooks/guards/test_run_guard.h"
#include "hooks/lead_guard/lead_guard.h"
#include "hooks/rules/event_rules.h"
#include "hooks/stop/stop.h"

namespace jiv::hook {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

const std::string kExpected =
    "; expected bin-install-guard, diff-budget, edit-integrity, effect-guard, lead-guard, pipe-guard, "
    "posttooluse-bash, pretooluse-bash, prompt, rules, send-message-guard, session-state, "
    "subagent-worktree-guard, test-run-guard, write-gate or stop";

std::map<std::string, std::optional<std::string>> quiet_env() {
  std::map<std::string, std::optional<std::string>> e;
  for (const char* k :
       {"CLAUDECODE", "CLAUDE_PLUGIN_ROOT", "CODEX_THREAD_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
        "OPENCODE_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "JIV_HARNESS", "JIV_EVENTS_PATH", "GLOBAL_EVENTS_PATH"})
    e[k] = std::nullopt;
  return e;
}

TEST(HookDispatch, UnknownAndMissingVerbsAreNamedExactly) {
  struct Case {
    std::optional<std::string_view> verb;
    std::string shown;
  } cases[] = {{std::nullopt, "None"},
               {"Stop", "Some(\"Stop\")"},
               {"stop ", "Some(\"stop \")"},
               {"a\"b\\c\td\n", "Some(\"a\\\"b\\\\c\\td\\n\")"},
               {std::string_view("\x01", 1), "Some(\"\\u{1}\")"}};
  for (const auto& c : cases)
    EXPECT_EQ(unknown_verb_message(c.verb), "jiv-agents hook: unknown entry " + c.shown + kExpected);
}

TEST(HookProgram, EntryAnswersThroughTheFastTier) {
  auto bin = testing::bin("jiv-agents").string();
  fs::path work = tree() / "w";
  fs::create_directories(work);
  testing::RunOptions opts;
  opts.env = quiet_env();
  opts.cwd = work;
  opts.input = "{\"session_id\":\"S\"}";  // an unknown verb never reads it
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  } cases[] = {
      {{"hook"}, 2, "jiv-agents hook: unknown entry None" + kExpected + "\n"},
      {{"hook", "Stop"}, 2, "jiv-agents hook: unknown entry Some(\"Stop\")" + kExpected + "\n"},
      {{"hook", "stop-hook"}, 2, "jiv-agents hook: unknown entry Some(\"stop-hook\")" + kExpected + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = testing::run(argv, opts);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A visitor's stop: nothing on standard output, the visitor line, exit 0.
  opts.input = "{\"session_id\":\"S\",\"cwd\":\"" + work.string() + "\"}";
  auto visitor = testing::run({bin, "hook", "stop", "ignored"}, opts);
  EXPECT_EQ(visitor.exit_code, 0);
  EXPECT_EQ(visitor.out, "");
  EXPECT_EQ(visitor.err, "loop-check: no manifest names session S; visitor allowed (tried: S)\n");
  opts.input = "";
  auto empty = testing::run({bin, "hook", "stop"}, opts);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out + empty.err, "");
  opts.input = std::string("\xff\xfe", 2);
  auto bad = testing::run({bin, "hook", "stop"}, opts);
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.err, "target stop-hook: unreadable payload; allowing\n");
}

TEST(HookProgram, ATargetSessionIsHeldWhileNoVerdictComes) {
  // This build's decision engine gives no verdict yet: the held-three-times rule
  // keeps the session at work, in the form of the harness running it.
  auto bin = testing::bin("jiv-agents").string();
  fs::path work = tree() / "w";
  write_file(work / ".jiv" / "target-state.md", "harness_session_id: S1\njiv_id: N1\n");
  write_file(tree() / "t" / "S1.jsonl", "{}\n");
  testing::RunOptions opts;
  opts.env = quiet_env();
  opts.cwd = work;
  opts.input =
      Json{{"session_id", "S1"}, {"transcript_path", (tree() / "t" / "S1.jsonl").string()}, {"cwd", work.string()}}
          .dump();
  auto codex = opts;
  codex.env["CODEX_THREAD_ID"] = "S1";
  auto r = testing::run({bin, "hook", "stop"}, codex);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("target stop-hook: checker unavailable (1/3), keeping session running\n"), std::string::npos)
      << r.err;
  auto claude = opts;
  claude.env["CLAUDECODE"] = "1";
  r = testing::run({bin, "hook", "stop"}, claude);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"decision\":\"block\",\"reason\":\"checker unavailable (2/3), keeping session running\"}\n");
}

// Hostile payloads through the stop hook and the adapters: whatever comes in,
// the answer is one of the stop hook's exit codes and nothing crashes or hangs.
TEST(HookFuzz, StopAndAdaptersSurviveHostilePayloads) {
  testing::EnvScope env(quiet_env());
  fs::path work = tree() / "w";
  write_file(work / ".jiv" / "target-state.md", "harness_session_id: S1\njiv_id: N1\ngoal_objective: o\n");
  write_file(tree() / "t" / "S1.jsonl", "{\"type\":\"turn_context\",\"payload\":{}}\n");
  const std::string t = (tree() / "t" / "S1.jsonl").string();
  const std::vector<std::string> samples = {
      Json{{"session_id", "S1"}, {"transcript_path", t}, {"cwd", work.string()}}.dump(),
      Json{{"session_id", "S1"},
           {"transcript_path", t},
           {"cwd", work.string()},
           {"goal", {{"objective", "o"}, {"status", "active"}, {"owner", "target:N1"}}}}
          .dump(),
      Json{{"hookEventName", "stop"},
           {"promptId", "p"},
           {"sessionId", "S1"},
           {"cwd", work.string()},
           {"lastAssistantMessage", "m"}}
          .dump(),
      Json{{"session_id", "S1"}, {"turn_id", "t1"}, {"cwd", work.string()}, {"goal_status", "paused"}}.dump(),
      R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"q"}]},"effort":{"level":1}})",
      Json{
          {"tool_name", "Bash"},
          {"cwd", work.string()},
          {"session_id", "S1"},
          {"tool_input", {{"command", "set -o pipefail; cp x ~/.cargo/bin/jiv-agents | head; bash -c 'pytest' $(ls)"}}}}
          .dump(),
      R"({"toolCall":{"name":"file_change","args":{"Path":"/r/a","command":"*** Begin Patch\n*** Add File: x\n"}},"workspacePaths":["/r"]})",
  };
  stop::Services s = stop::default_services();
  int decided = 0;
  s.decide = [&](const loopcheck::args::LoopCheckArgs&, std::string_view payload) {
    ++decided;
    return std::make_pair(0, std::string(payload.substr(0, payload.size() / 2)));
  };
  s.finalize = [](const std::vector<std::string>&) { return 0; };
  testing::FuzzInput fuzz(20261219);
  for (int i = 0; i < 400; ++i) {
    std::string input = fuzz.next(samples);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = stop::run_input(s, input);
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(code == 0 || code == 2) << input;
    if (!out.empty()) {
      ASSERT_TRUE(Json::accept(out)) << out;
    }
    Json p = parse_payload(input);
    for (const char* h : {"claude", "codex", "gemini"})
      for (const char* ev : {"Stop", "PreToolUse"}) (void)adapter::normalize(h, ev, p);
    (void)pipe_guard::judge(p);
    (void)bin_install_guard::judge(p);
    (void)test_run_guard::evaluate(p);
    (void)refusal_streak::parts(p);
    (void)refusal_streak::judge_pre(p);
    Json claude = lead_guard_wire::agy_to_claude(p);
    if (claude.is_object()) (void)lead_guard_wire::patch_targets(hook::nested_str(claude, "tool_input", "command"));
  }
  EXPECT_GT(decided, 0);  // the corpus reaches past the parser into the engine run
}

}  // namespace
}  // namespace jiv::hook
