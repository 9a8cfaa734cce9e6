// A headless Claude spawn through jiv-agents against the claude stand-in: the
// argument list and environment the child receives, its output passed through,
// and the endings of a crashed, slow, garbage-printing or missing program.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o;
  for (const char* v :
       {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
        "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "CLAUDECODE_SESSION_ID", "CLAUDECODE",
        "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
        "CLAUDE_CODE_USE_VERTEX", "JIV_WORKER_ADD_DIRS", "ANTHROPIC_MODEL", "JIV_ROUTE_PROVIDER"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.env["JIV_FAKE_LOG_ENV"] =
      "JIV_AGENT_SELF,JIV_AGENT_HARNESS,JIV_HARNESS_NAME,JIV_AGENT_FROM,ANTHROPIC_MODEL,JIV_ROUTE_PROVIDER,"
      "CLAUDE_CODE_SESSION_ID";
  o.cwd = tree();
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

ProcResult spawn(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "spawn"});
  return run(args, o);
}

std::vector<json> calls() {
  std::vector<json> out;
  std::ifstream in(tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Processes whose process group is `pgid` that have not exited (zombies count as gone).
int live_in_group(long pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

TEST(ClaudeHeadless, ATurnRunsEndToEnd) {
  auto r = spawn({"w", "-H", "claude", "--substrate", "headless", "--here", "-m", "opus", "--effort", "high",
                  "--add-dir", "/extra", "--harness-arg", "--verbose", "fix", "it"},
                 opts({{"ANTHROPIC_MODEL", "gpt-5"}, {"JIV_WORKER_ADD_DIRS", "/s1::/s2"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  const auto argv = c[0]["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 2u);
  const std::string prompt = argv.back();
  EXPECT_EQ(prompt.rfind("fix it", 0), 0u) << prompt;
  // No permission mode and no --yolo: the harness keeps its own permission prompts.
  EXPECT_EQ(argv, (std::vector<std::string>{"-p", "--model", "opus", "--effort", "high", "--add-dir", "/extra",
                                            "--add-dir", "/s1", "--add-dir", "/s2", "--verbose", "--", prompt}));
  EXPECT_EQ(c[0]["cwd"], tree().string());
  const auto& env = c[0]["env"];
  EXPECT_EQ(env["JIV_AGENT_SELF"], "w");
  EXPECT_EQ(env["JIV_AGENT_HARNESS"], "claude");
  EXPECT_EQ(env["JIV_HARNESS_NAME"], "claude");
  EXPECT_EQ(env["JIV_AGENT_FROM"], "jiv");
  EXPECT_EQ(env["ANTHROPIC_MODEL"], nullptr);
  // The reply is whatever the turn printed, passed through unchanged.
  EXPECT_EQ(r.out, "reply to: " + prompt + "\n");
  EXPECT_NE(r.err.find("jiv: cleared ANTHROPIC_MODEL from this child's env:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("jiv: dropped ANTHROPIC_MODEL from this child's env:"), std::string::npos) << r.err;
}

TEST(ClaudeHeadless, PermissionsAreSkippedOnlyWhenAskedFor) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"-p", "--"}},
      {{"--yolo"}, {"-p", "--dangerously-skip-permissions", "--"}},
      {{"--permission-mode", "yolo"}, {"-p", "--dangerously-skip-permissions", "--"}},
      {{"--permission-mode", "plan"}, {"-p", "--permission-mode", "plan", "--"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(tree() / "fake");
    std::vector<std::string> args = {"w", "-H", "claude", "--substrate", "headless", "--here"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("hi");
    auto r = spawn(args, opts());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto argv = calls().at(0)["argv"].get<std::vector<std::string>>();
    argv.pop_back();  // the prompt
    EXPECT_EQ(argv, c.want) << c.flags.size();
  }
}

TEST(ClaudeHeadless, FailingProgramsEndInTheirCodes) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> extra;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      // A crash (abort) is an ending by a signal: code 1 with what it printed.
      {{{"FAKE_CLAUDE_CRASH", "1"}}, {}, 1, "", ""},
      {{{"FAKE_CLAUDE_EXIT", "3"}, {"FAKE_CLAUDE_STDOUT", "partial"}, {"FAKE_CLAUDE_STDERR", "oops\n"}},
       {},
       3,
       "partial",
       "oops\n"},
      // Garbage is passed through as the reply, invalid UTF-8 made U+FFFD.
      {{{"FAKE_CLAUDE_GARBAGE", "\x01\xff{not json"}}, {}, 0, "\x01\xef\xbf\xbd{not json", ""},
      {{{"JIV_CLAUDE_BIN", (tree() / "no-such-claude").string()}},
       {},
       127,
       "",
       "claude CLI not found: No such file or directory (os error 2)\n"},
      {{{"FAKE_CLAUDE_PRINT_SLEEP_MS", "60000"}}, {"--timeout", "0"}, 124, "", "claude -p timed out after 0.0s\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"w", "-H", "claude", "--substrate", "headless", "--here"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("hi");
    auto r = spawn(args, opts(c.env));
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ClaudeHeadless, ATimeOutKillsTheWholeGroup) {
  // The stand-in leaves a grandchild holding its pipes, then hangs.
  auto r = spawn({"w", "-H", "claude", "--substrate", "headless", "--here", "--timeout", "1", "hi"},
                 opts({{"FAKE_CLAUDE_GRANDCHILD", "1"}, {"FAKE_CLAUDE_PRINT_SLEEP_MS", "60000"}}));
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_EQ(r.err, "claude -p timed out after 1.0s\n");
  EXPECT_EQ(r.out, "");
  const long pgid = calls().at(0)["pid"].get<long>();
  std::ifstream pidfile(tree() / "fake" / "grandchild.pid");
  long grandchild = 0;
  pidfile >> grandchild;
  ASSERT_GT(grandchild, 0);
  // SIGKILL has been sent to the group; the kernel finishes it off within a few looks.
  int left = -1;
  for (int look = 0; look < 500 && left != 0; ++look) {
    left = live_in_group(pgid);
    if (left) ::usleep(10000);
  }
  EXPECT_EQ(left, 0) << "processes of the turn outlived it";
}

TEST(ClaudeHeadless, AGrandchildHoldingThePipesDoesNotHoldTheTurn) {
  // The stand-in replies and exits, leaving a grandchild with its pipes open. The
  // turn ends with the reply, long before the default time-out, and the grandchild goes.
  auto r =
      spawn({"w", "-H", "claude", "--substrate", "headless", "--here", "hi"}, opts({{"FAKE_CLAUDE_GRANDCHILD", "1"}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("reply to: hi", 0), 0u) << r.out;
  const long pgid = calls().at(0)["pid"].get<long>();
  int left = -1;
  for (int look = 0; look < 500 && left != 0; ++look) {
    left = live_in_group(pgid);
    if (left) ::usleep(10000);
  }
  EXPECT_EQ(left, 0) << "processes of the turn outlived it";
}

TEST(ClaudeHeadless, ARefusedNameStartsNothing) {
  auto r = spawn({"0123abcd", "-H", "claude", "--substrate", "headless", "--here", "hi"}, opts());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "agent name '0123abcd' must not match short-id shape ^[0-9a-f]{8}$ (prevents name/id collision)\n");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace jiv::testing
