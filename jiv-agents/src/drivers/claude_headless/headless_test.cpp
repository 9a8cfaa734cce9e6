#include "drivers/claude_headless/headless.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/claude/launch_text.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_ask;

namespace {

HeadlessTurn turn(std::string prompt) {
  HeadlessTurn h;
  h.name = "w";
  h.from_name = "jiv";
  h.prompt = std::move(prompt);
  h.cwd = t::tree();
  return h;
}

std::vector<std::string> logged_argv() {
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  std::getline(in, line);
  return nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>();
}

}  // namespace

TEST(ClaudeHeadlessTurn, ArgumentListRules) {
  t::EnvScope e("JIV_CLAUDE_BIN", "claude");
  const size_t limit = headless_inline_prompt_limit();
  ASSERT_EQ(limit, kMaxExecArgBytes);
  EXPECT_EQ(headless_argv(turn("")), (std::vector<std::string>{"claude", "-p", "--", "hello"}));
  auto h = turn("p");
  h.permission_mode = "";
  h.model = "";
  h.effort = "";
  EXPECT_EQ(headless_argv(h), (std::vector<std::string>{"claude", "-p", "--", "p"}));
  EXPECT_EQ(headless_argv(turn(std::string(limit, 'x'))).back(), std::string(limit, 'x'));
  EXPECT_EQ(headless_argv(turn(std::string(limit + 1, 'x'))), (std::vector<std::string>{"claude", "-p"}));
}

TEST(ClaudeHeadlessTurn, APromptPastTheArgumentCapGoesThroughStdin) {
  // Between the one-argument cap and 200 KiB exec would refuse the prompt: it is streamed instead.
  t::EnvScope e({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()}, {"JIV_FAKE_DIR", (t::tree() / "fake").string()}});
  const std::string big(kMaxExecArgBytes + 1, 'x');
  auto out = dispatch_claude_headless(turn(big));
  ASSERT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(logged_argv(), (std::vector<std::string>{"-p"}));
  std::ifstream in(t::tree() / "fake" / "print-stdin.txt", std::ios::binary);
  std::string fed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fed, big);
  EXPECT_EQ(out.stdout_text, "reply to a " + std::to_string(big.size()) + "-byte prompt\n");
}
