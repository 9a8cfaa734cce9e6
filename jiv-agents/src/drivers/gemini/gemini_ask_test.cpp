#include "drivers/gemini/gemini_ask.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::gemini_ask;
using Args = std::vector<std::string>;

namespace {

// A directory of stand-in tools for the probe; PATH is pointed at it alone.
fs::path tool(const std::string& name, const std::string& script) {
  const fs::path p = t::tree() / "tools" / name;
  t::write_file(p, "#!/bin/sh\n" + script + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

std::string path_with_fakes() {
  return t::fake_bin("gemini").parent_path().string() + ":" + jiv::env::var("PATH").value_or("/usr/bin:/bin");
}

// Surroundings of one turn. JIV_FAKE_LOG_ENV names the variables whose values the tests later read
// back from a call record's "env" object, so a newly checked variable has to be added to that
// list.
struct TurnEnv {
  t::EnvScope env{{{"PATH", path_with_fakes()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_AGENT_HARNESS,JIV_HARNESS_SESSION_ID"}}};
  fs::path cwd = t::tree() / "work";
  fs::path log = t::tree() / "home" / "agents" / "logs" / "w.jsonl";
  TurnEnv() { fs::create_directories(cwd); }
};

// Keeps overwriting `last` until the file ends, so the newest record wins. With no recorded call
// the text is empty and the JSON parse throws, which fails the test.
nlohmann::json last_call() {
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return nlohmann::json::parse(last);
}

}  // namespace

TEST(GeminiPolicy, ConfinementFlagsAndProbe) {
  const std::string tools = (t::tree() / "tools").string();
  fs::create_directories(tools);
  // Succeeds for `docker info` alone; a probe using any other first argument would get 9 and read
  // as unavailable.
  tool("docker", "[ \"$1\" = info ] && exit 0; exit 9");
  tool("podman", "exit 1");
  {
    t::EnvScope e({{"PATH", tools}, {"GEMINI_SANDBOX", "docker"}});
    EXPECT_EQ(sandbox_flag_with_policy(true, false).value(), (Args{"--yolo"})) << "yolo probes nothing";
    EXPECT_EQ(sandbox_flag_with_policy(false, false).value(), (Args{"--approval-mode", "yolo", "--sandbox"}));
  }
  // Each row sets both the engine name and PATH. " Docker " finds the script called docker, so the
  // setting is trimmed and lower-cased before use, and "lxc" is turned down as a name that is not
  // a known engine.
  struct Case {
    const char* name;
    std::optional<std::string> sandbox;
    std::string path;
    bool available;
  } cases[] = {
      {"engine answers info", " Docker ", tools, true},
      {"engine fails info", "podman", tools, false},
      {"engine not on PATH", "docker", (t::tree() / "empty").string(), false},
      {"unknown engine", "lxc", tools, false},
      {"unset", std::nullopt, tools, false},
  };
  for (const auto& c : cases) {
    t::EnvScope e({{"PATH", c.path}, {"GEMINI_SANDBOX", c.sandbox}});
    EXPECT_EQ(gemini_sandbox_available(), c.available) << c.name;
  }
  // podman's script exits 1, so confinement is unavailable here and the second argument decides
  // the outcome: false refuses, true warns and goes on.
  t::EnvScope e({{"PATH", tools}, {"GEMINI_SANDBOX", "podman"}});
  auto refused = sandbox_flag_with_policy(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), confinement_refusal());
  EXPECT_NE(refused.error().find("on_unavailable = \"warn\""), std::string::npos);
  ::testing::internal::CaptureStderr();
  auto warned = sandbox_flag_with_policy(false, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: " + confinement_refusal() + "\n");
  // The degraded run keeps its approval mode and loses just --sandbox, since no engine could
  // honour it.
  EXPECT_EQ(warned.value(), (Args{"--approval-mode", "yolo"}));

  // sandbox-exec on PATH is confinement enough, engine or not.
  tool("sandbox-exec", "exit 0");
  // GEMINI_SANDBOX still names the failing podman, so a true result can come from sandbox-exec
  // alone. The script is added last because it would turn the unavailable rows above into
  // available ones.
  EXPECT_TRUE(gemini_sandbox_available());
}

TEST(GeminiPolicy, AWedgedEngineCountsAsUnavailable) {
  const std::string tools = (t::tree() / "tools").string();
  tool("docker", "exec /bin/sleep 600");
  t::EnvScope e({{"PATH", tools}, {"GEMINI_SANDBOX", "docker"}});
  EXPECT_FALSE(gemini_sandbox_available(1));
}

TEST(GeminiPolicy, PathLookupTakesAnyRegularFile) {
  t::write_file(t::tree() / "p1" / "plain", "not executable");
  fs::create_directories(t::tree() / "p1" / "adir");
  // The first entry does not exist, so the lookup has to move on to the second one to find
  // "plain".
  t::EnvScope e("PATH", (t::tree() / "nowhere").string() + ":" + (t::tree() / "p1").string());
  EXPECT_TRUE(gemini_on_path("plain"));
  EXPECT_FALSE(gemini_on_path("adir"));
  EXPECT_FALSE(gemini_on_path("missing"));
  // An unset PATH finds nothing, even though "plain" still exists; there is no built-in default
  // directory list.
  t::EnvScope unset("PATH", std::nullopt);
  EXPECT_FALSE(gemini_on_path("plain"));
}

TEST(GeminiArgv, CommandLines) {
  EXPECT_EQ(build_argv_create_with_sandbox("p", std::nullopt, {"--yolo"}),
            (Args{"gemini", "--skip-trust", "-p", "p", "--output-format", "json", "--yolo"}));
  // An empty model counts as no model, so no bare --model with an empty value reaches the command
  // line.
  EXPECT_EQ(build_argv_create_with_sandbox("p", "", {"--yolo"}),
            (Args{"gemini", "--skip-trust", "-p", "p", "--output-format", "json", "--yolo"}));
  EXPECT_EQ(build_argv_create_with_sandbox("p", "gemini-3-pro", {"--approval-mode", "yolo", "--sandbox"}),
            (Args{"gemini", "--skip-trust", "-p", "p", "--output-format", "json", "--model", "gemini-3-pro",
                  "--approval-mode", "yolo", "--sandbox"}));
  // A resume names the session and takes no model; the confinement flags stay at the end, as in a
  // create.
  EXPECT_EQ(build_argv_resume_with_sandbox("S", "p", {"--yolo"}),
            (Args{"gemini", "--skip-trust", "-p", "p", "--output-format", "json", "--resume", "S", "--yolo"}));
}

// The table fixes what counts as an answer: one JSON object with nothing but whitespace around it,
// and a "stats" key whose value may be anything, even null or 1. "session_id" may be absent or
// null but not a number, and a null "response" becomes an empty reply while a 3 is rejected.
TEST(GeminiAnswer, ParseRules) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> sid;
    std::string response;
  } cases[] = {
      {R"({"session_id":"s","response":"hi","stats":{}})", true, "s", "hi"},
      {" \n{\"response\":null,\"stats\":null}\n ", true, std::nullopt, ""},
      {R"({"session_id":null,"response":"r","stats":1})", true, std::nullopt, "r"},
      {"   \n", false, {}, ""},
      {R"({"response":"r","stats":{}} trailing)", false, {}, ""},
      {R"({"response":"r"})", false, {}, ""},
      {R"({"session_id":5,"response":"r","stats":{}})", false, {}, ""},
      {R"({"response":3,"stats":{}})", false, {}, ""},
      {R"(["response"])", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (!c.ok) {
      ASSERT_TRUE(std::holds_alternative<GeminiAskError::UnparsableOutput>(r.error().v));
      // A failed result holds no value, so the checks below must be skipped for it.
      continue;
    }
    EXPECT_EQ(r->first, c.sid) << c.text;
    EXPECT_EQ(r->second, c.response) << c.text;
  }
  // 300 characters in, 200 quoted: the message carries a bounded excerpt, not the whole output.
  const std::string long_text(300, 'x');
  auto err = parse_response(long_text).error();
  EXPECT_EQ(err.message(), "gemini output did not parse as JSON; first 200 chars: \"" + std::string(200, 'x') + "\"");
  // The count is taken before escaping: quote, a, newline, b, quote and x make 6, though the
  // escaped text shown is longer.
  EXPECT_EQ(parse_response("\"a\nb\"x").error().message(),
            "gemini output did not parse as JSON; first 6 chars: \"\\\"a\\nb\\\"x\"");
}

TEST(GeminiAnswer, ErrorTexts) {
  EXPECT_EQ((GeminiAskError{GeminiAskError::Timeout{600}}).message(), "gemini timed out after 600s");
  // The limit is held as a fractional number of seconds; 600 prints without decimals and 1.5 keeps
  // its one.
  EXPECT_EQ((GeminiAskError{GeminiAskError::Timeout{1.5}}).message(), "gemini timed out after 1.5s");
  EXPECT_EQ((GeminiAskError{GeminiAskError::Exit{-9}}).message(), "gemini exited -9");
  EXPECT_EQ((GeminiAskError{GeminiAskError::NotFound{}}).message(), "gemini binary not found on PATH");
  EXPECT_EQ((GeminiAskError{GeminiAskError::Interrupted{}}).message(), "gemini interrupted by SIGINT (Ctrl-C)");
  EXPECT_EQ((GeminiAskError{GeminiAskError::TeeOpen{"Is a directory"}}).message(),
            "gemini provider: cannot open output tee: Is a directory");
}

TEST(GeminiTurn, NewSessionReplyRunLogAndIdentity) {
  TurnEnv f;
  auto r = gemini_create(f.cwd, "do it", "boss", true, f.log, std::chrono::seconds(60), "w", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // The sender line and a blank line are put in front of the prompt, so the child sees "[from:
  // boss]" and not just "do it".
  EXPECT_EQ(r->response, "gemini reply to: [from: boss]\n\ndo it");
  ASSERT_TRUE(r->session_id);
  auto call = last_call();
  EXPECT_EQ(call["argv"], (Args{"--skip-trust", "-p", "[from: boss]\n\ndo it", "--output-format", "json", "--yolo"}));
  EXPECT_EQ(call["cwd"], f.cwd.string());
  EXPECT_EQ(call["env"]["JIV_AGENT_SELF"], "w");
  EXPECT_EQ(call["env"]["JIV_AGENT_HARNESS"], "gemini");
  const std::string first = t::read_file(f.log);
  // The log holds the child's stderr line first and then its stdout, whose JSON starts with the
  // brace.
  EXPECT_EQ(first.rfind("gemini (stand-in): turn of " + *r->session_id + "\n{", 0), 0u) << first;
  EXPECT_EQ(first.back(), '\n') << "stdout without a final newline gets one";

  auto again = gemini_resume(*r->session_id, f.cwd, "more", "boss", true, f.log, std::nullopt, "w");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(last_call()["env"]["JIV_HARNESS_SESSION_ID"], *r->session_id);
  const std::string both = t::read_file(f.log);
  EXPECT_EQ(both.rfind(first, 0), 0u) << "a second turn appends";
  EXPECT_GT(both.size(), first.size());

  // A session resumes only where it was created.
  fs::create_directories(t::tree() / "elsewhere");
  auto moved = gemini_resume(*r->session_id, t::tree() / "elsewhere", "x", "boss", true, f.log, std::nullopt, "w");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "gemini exited 1");
}

// Fixes the order of judgement: a non-zero exit is reported before the output is looked at, so
// valid JSON with exit 3 still fails. With exit 0 the output decides, and a missing session id is
// an error just when a new session was expected.
TEST(GeminiTurn, OutcomeDecisions) {
  TurnEnv f;
  const std::string valid = R"({"session_id":"s","response":"r","stats":{}})";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    bool expect_session;
    std::string message;  // empty: success
  } cases[] = {
      {"garbage exit 0",
       {{"FAKE_GEMINI_GARBAGE", "oops"}},
       true,
       "gemini output did not parse as JSON; first 4 chars: \"oops\""},
      {"valid JSON exit 3", {{"FAKE_GEMINI_EXIT", "3"}, {"FAKE_GEMINI_STDOUT", valid}}, true, "gemini exited 3"},
      {"garbage exit 3", {{"FAKE_GEMINI_EXIT", "3"}, {"FAKE_GEMINI_STDOUT", "nope"}}, true, "gemini exited 3"},
      {"refused", {{"FAKE_GEMINI_REFUSE", "1"}}, true, "gemini exited 41"},
      {"new session without id", {{"FAKE_GEMINI_NO_SESSION", "1"}}, true, "gemini output did not parse as JSON"},
      {"continued session without id", {{"FAKE_GEMINI_NO_SESSION", "1"}}, false, ""},
      {"null response", {{"FAKE_GEMINI_NULL_RESPONSE", "1"}}, true, ""},
      {"crash", {{"FAKE_GEMINI_CRASH", "1"}}, true, "gemini exited -1"},
  };
  for (const auto& c : cases) {
    t::EnvScope e(c.knobs);
    auto r = run_gemini({"gemini", "-p", "x", "--output-format", "json"}, f.log, std::chrono::seconds(60),
                        c.expect_session, f.cwd, "w", std::nullopt);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Messages are matched by prefix, which lets the row without a session id leave out the quoted
    // excerpt.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
  }
  t::EnvScope nothing("PATH", (t::tree() / "empty").string());
  auto missing = run_gemini({"gemini", "-p", "x"}, f.log, std::nullopt, true, f.cwd, "w", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<GeminiAskError::NotFound>(missing.error().v));
}

TEST(GeminiTurn, StderrIsCappedInTheRunLog) {
  TurnEnv f;
  t::EnvScope e("FAKE_GEMINI_STDERR_LINES", "300");
  auto r =
      run_gemini({"gemini", "-p", "x", "--output-format", "json"}, f.log, std::nullopt, true, f.cwd, "w", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  const std::string log = t::read_file(f.log);
  const std::string line(999, 'e');
  std::string want;
  for (int i = 0; i < 263; ++i) want += line + "\n";
  want += "\n[truncated at 262144 bytes]\n{";
  EXPECT_EQ(log.substr(0, want.size()), want);
  EXPECT_EQ(log.find("turn of"), std::string::npos) << "lines past the cap are dropped";
}

TEST(GeminiTurn, UnopenableRunLogStartsNothing) {
  TurnEnv f;
  // A regular file stands where the log's directory should be, so opening the log fails whatever
  // the user's permissions are.
  t::write_file(t::tree() / "blocked", "x");
  auto r = run_gemini({"gemini", "-p", "x", "--output-format", "json"}, t::tree() / "blocked" / "w.jsonl", std::nullopt,
                      true, f.cwd, "w", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<GeminiAskError::TeeOpen>(r.error().v)) << r.error().message();
  // No call record means the log is opened before the child is started, so a turn that cannot be
  // logged costs nothing.
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl"));
}

TEST(GeminiTurn, TimeoutEndsTheGroup) {
  TurnEnv f;
  t::EnvScope e("FAKE_GEMINI_HOLD_MS", "60000");
  auto r = run_gemini({"gemini", "-p", "x", "--output-format", "json"}, f.log, std::chrono::seconds(1), true, f.cwd,
                      "w", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gemini timed out after 1s");
}

TEST(GeminiTurn, CtrlCDuringTheTurnIsInterrupted) {
  TurnEnv f;
  t::EnvScope e("FAKE_GEMINI_HOLD_MS", "60000");
  std::thread operator_([&] {
    // Once the child has logged its call it is running and the forwarder is in place.
    while (!fs::exists(t::tree() / "fake" / "calls.jsonl")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A margin after the call record appears. The signal goes to this very process, and without a
    // handler in place SIGINT's default action would end the whole test run.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGINT);
  });
  auto r =
      run_gemini({"gemini", "-p", "x", "--output-format", "json"}, f.log, std::nullopt, true, f.cwd, "w", std::nullopt);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  operator_.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<GeminiAskError::Interrupted>(r.error().v)) << r.error().message();
}
