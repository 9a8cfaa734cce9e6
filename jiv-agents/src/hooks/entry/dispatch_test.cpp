#include "hooks/entry/dispatch.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/fuzz_input.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"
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
  // Bytes that are not UTF-8 are read with replacement: text that is then no
  // JSON is no payload, as empty input is.
  opts.input = std::string("\xff\xfe", 2);
  auto bad = testing::run({bin, "hook", "stop"}, opts);
  EXPECT_EQ(bad.exit_code, 0);
  EXPECT_EQ(bad.out + bad.err, "");
  // A payload with such a byte, or a lone surrogate escape, is read: its session is named.
  for (std::string odd : {std::string("done \xff"), std::string(R"(done \ud83d)")}) {
    opts.input = "{\"session_id\":\"S\",\"cwd\":\"" + work.string() + "\",\"last_assistant_message\":\"" + odd + "\"}";
    auto read = testing::run({bin, "hook", "stop"}, opts);
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_EQ(read.err, visitor.err) << odd;
  }
}

TEST(HookProgram, ATargetSessionWithNoCompletionSignalIsSentBackToWork) {
  // The engine's own verdict reaches the harness: a first stop without a tag is
  // blocked with the engine's message, in the form of the harness running it.
  auto bin = testing::bin("jiv-agents").string();
  fs::path work = tree() / "w";
  write_file(work / ".jiv" / "target-state.md", "---\nharness_session_id: S1\njiv_id: N1\n---\n");
  write_file(tree() / "t" / "S1.jsonl", "{}\n");
  testing::RunOptions opts;
  opts.env = quiet_env();
  opts.env["JIV_LOOPCHECK_GH_BIN"] = "/bin/true";
  opts.cwd = work;
  opts.input =
      Json{{"session_id", "S1"}, {"transcript_path", (tree() / "t" / "S1.jsonl").string()}, {"cwd", work.string()}}
          .dump();
  const std::string engine_says = "continue working; no completion signal.";
  auto codex = opts;
  codex.env["CODEX_THREAD_ID"] = "S1";
  auto r = testing::run({bin, "hook", "stop"}, codex);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(engine_says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("checker unavailable"), std::string::npos) << r.err;
  auto claude = opts;
  claude.env["CLAUDECODE"] = "1";
  r = testing::run({bin, "hook", "stop"}, claude);
  EXPECT_EQ(r.exit_code, 0);
  auto answer = Json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.out;
  EXPECT_EQ(answer.value("decision", ""), "block");
  EXPECT_EQ(answer.value("reason", "").rfind(engine_says, 0), 0u) << r.out;
}

// Every guard's judgment of a payload, for fuzz runs: whatever was read, none
// may crash or hang.
void every_guard_judges(const Json& p) {
  (void)pipe_guard::judge(p);
  (void)bin_install_guard::judge(p);
  (void)test_run_guard::evaluate(p);
  (void)refusal_streak::parts(p);
  (void)refusal_streak::judge_pre(p);
  Json claude = lead_guard_wire::agy_to_claude(p);
  if (claude.is_object()) (void)lead_guard_wire::patch_targets(hook::nested_str(claude, "tool_input", "command"));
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
    every_guard_judges(p);
  }
  EXPECT_GT(decided, 0);  // the corpus reaches past the parser into the engine run
}

// `text` with one odd character written into it after one of its quotes (inside
// a string when the text is a document): what a harness that cuts output inside
// a character, or a hostile caller, might send.
std::string oddly_spelled(std::string text, testing::FuzzInput& fuzz) {
  static const std::string kOdd[] = {R"(\udc00)", R"(\ud800)",          R"(\uD83D\u0041)", "\xff",      "\xed\xa0\x80",
                                     "\xe2\x82",  std::string(1, '\0'), "\x1b]0;x\x07",    R"(\u0000)", "\t"};
  std::vector<size_t> quotes;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '"') quotes.push_back(i + 1);
  size_t at = quotes.empty() ? fuzz.below(text.size() + 1) : quotes[fuzz.below(quotes.size())];
  text.insert(at, kOdd[fuzz.below(std::size(kOdd))]);
  return text;
}

// Hostile payloads through the tool hooks' reader: it never throws, a payload it
// reads holds only well-formed text, text a strict reader takes reads the same,
// what it reads reads back the same from its own compact form, and what it cannot
// read it names in one visible line. Every guard then judges what was read.
TEST(HookFuzz, ThePayloadReaderJudgesWhatItCanReadAndNamesWhatItCannot) {
  testing::EnvScope env(quiet_env());
  const std::vector<std::string> samples = {
      R"({"session_id":"s1","cwd":"/w","tool_name":"Bash","tool_input":{"command":"ls | head -3","description":"d"}})",
      R"({"tool_name":"Edit","cwd":"/w","tool_input":{"file_path":"/w/src/a.rs","old_string":"a","new_string":"b"}})",
      R"({"tool_name":"Bash","tool_input":{"command":"make test | tail -3; echo rc=$?"},"tool_response":{"exit_code":1}})",
      R"({"toolCall":{"name":"run_command","args":{"CommandLine":"echo x > src/a.rs"}},"workspacePaths":["/w"]})",
  };
  testing::FuzzInput fuzz(0x7061796c6f6164);  // fixed: a failure is reproduced by rerunning
  int read = 0, unread = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = fuzz.next(samples);
    if (fuzz.below(2)) text = oddly_spelled(std::move(text), fuzz);
    SCOPED_TRACE(text.substr(0, 300));
    StdinPayload in{text, ""};
    Json p;
    ASSERT_NO_THROW(p = tool_payload(in));
    ASSERT_NO_THROW((void)p.dump()) << "a string read is not well-formed UTF-8";
    if (auto strict = json_text::parse(text::trim(text))) {
      ASSERT_EQ(p, *strict);
    }
    if (!p.is_null()) {
      std::string again_fault;
      ASSERT_EQ(parse_payload(json_text::compact_dumps(p, false), &again_fault), p);
      ASSERT_EQ(again_fault, "");
    }
    if (in.fault.empty()) {
      ASSERT_TRUE(p.is_object());
      ++read;
    } else {
      ::testing::internal::CaptureStderr();
      say_unreadable("pipe-guard", in.fault, "allowing");
      std::string line = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
      ASSERT_TRUE(text::valid_utf8(line)) << line;
      for (char c : line.substr(0, line.size() - 1)) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << line;
      ++unread;
    }
    every_guard_judges(p);
  }
  // The corpus reaches both ends: payloads read whole and payloads named unreadable.
  EXPECT_GT(read, 100);
  EXPECT_GT(unread, 100);
}

}  // namespace
}  // namespace jiv::hook
