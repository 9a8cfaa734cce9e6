#include "drivers/claude/launch_text.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/harness_flags.h"

namespace t = jiv::testing;
using namespace jiv::claude_ask;

TEST(LaunchText, NameChecksInOrder) {
  const std::string e = "\xc3\xa9";  // one character, two bytes
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += e;
  struct Case {
    std::string name, from;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", "jiv", "agent name must not be empty"},
      {"a/b", "jiv", "agent name must not contain path separators or '..': 'a/b'"},
      {"a\\b", "jiv", "agent name must not contain path separators or '..': 'a\\\\b'"},
      {"a..b", "jiv", "agent name must not contain path separators or '..': 'a..b'"},
      {std::string(128, 'x'), "jiv", std::nullopt},
      {std::string(129, 'x'), "jiv", "name must be <=128 chars (got 129)"},
      {forty, "jiv", std::nullopt},
      {"0123abcd", "jiv",
       "agent name '0123abcd' must not match short-id shape ^[0-9a-f]{8}$ (prevents name/id collision)"},
      {"0123ABCD", "jiv", std::nullopt},
      {"0123abcg", "jiv", std::nullopt},
      // "=" comes first in the name, but a line feed is looked for before it.
      {"a=b\nc", "jiv",
       "agent name 'a=b\\nc' contains a forbidden character ('\\n' would corrupt subprocess env injection)"},
      {std::string("a\0b", 3), "jiv",
       "agent name 'a\\x00b' contains a forbidden character ('\\x00' would corrupt subprocess env injection)"},
      {"k=v", "jiv", "agent name 'k=v' contains a forbidden character ('=' would corrupt subprocess env injection)"},
      {"ana", "", "from-name must not be empty"},
      {"ana", std::string(129, 'f'), "from-name must be <=128 chars (got 129)"},
      {"ana", "a&b", "from-name must not contain XML-unsafe characters (\", <, >, &)"},
      {"ana", "a\"b", "from-name must not contain XML-unsafe characters (\", <, >, &)"},
      {"ana bob\t" + e, "jiv " + e, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_spawn_inputs(c.name, c.from), c.want) << c.name;
}

TEST(LaunchText, PyRepr) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},           {"ana", "'ana'"},           {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"},
      {"\t", "'\\t'"},      {"\x1b", "'\\x1b'"},        {"\x7f", "'\\x7f'"},  {"a\\b", "'a\\\\b'"},
      {"\r\n", "'\\r\\n'"}, {"\xc3\xa9", "'\xc3\xa9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(py_repr(in), want) << in;
}

TEST(LaunchText, StripAnsiCsi) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[1;32mgreen\x1b[0m", "green"},
      {"a\x1b[12", "a"},           // cut at the end of the text
      {"a\x1b[1\x01z", "a\x01z"},  // no final byte: that character is read afresh
      {"a\x1b[1\x1b[2mz", "az"},   // ... and an ESC there starts a new sequence
      {"a\x1b"
       "b",
       "a\x1b"
       "b"},  // ESC without "[" is kept
      {"a\x1b", "a\x1b"},
      {"\x1b\x1b[0mx", "\x1bx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_ansi_csi(in), want);
}

TEST(LaunchText, ShortIdLines) {
  const std::string dot = "\xc2\xb7";
  const std::string line = "backgrounded " + dot + " 1a2b3c4d " + dot + " worker started";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {line, "1a2b3c4d"},
      {"\x1b[2m" + line.substr(0, 20) + "\x1b[0m" + line.substr(20), "1a2b3c4d"},
      {"backgrounded " + dot + " 1a2b3c4d " + dot + " ", "1a2b3c4d"},
      {"backgrounded " + dot + " 1a2b3c4d", std::nullopt},
      {"backgrounded " + dot + " 1A2B3C4D " + dot + " x", std::nullopt},
      {" " + line, std::nullopt},
      {"backgrounded " + dot + " 1a2b3c4d - x", std::nullopt},
      {"backgrounded", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(match_short_id(in), want) << in;

  EXPECT_EQ(parse_short_id(line + "\nmore").value(), "1a2b3c4d");
  EXPECT_EQ(parse_short_id("").error(), "");
  // Only the first line counts; the failure carries both lines.
  EXPECT_EQ(parse_short_id("starting\n" + line).error(), "starting\n" + line);
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(parse_short_id(long_text).error(), long_text.substr(0, 400));
}

TEST(LaunchText, StateDirsAndArgumentLimit) {
  {
    t::EnvScope e("JIV_WORKER_ADD_DIRS", ":/a::/b:");
    EXPECT_EQ(state_dirs_from_env(), (std::vector<std::string>{"/a", "/b"}));
  }
  {
    t::EnvScope e("JIV_WORKER_ADD_DIRS", " /a :\xff");
    EXPECT_TRUE(state_dirs_from_env().empty());
  }
  {
    t::EnvScope e("JIV_WORKER_ADD_DIRS", std::nullopt);
    EXPECT_TRUE(state_dirs_from_env().empty());
  }
  EXPECT_EQ(exec_arg_refusal("prompt", std::string(kMaxExecArgBytes, 'p')), std::nullopt);
  EXPECT_EQ(exec_arg_refusal("prompt", std::string(kMaxExecArgBytes + 1, 'p')),
            "prompt is 131072 bytes, but one program argument holds at most 131071 bytes on this system; shorten it "
            "or pass it through a file");
}

TEST(LaunchText, NowIsoShape) {
  std::string s = now_iso();
  ASSERT_EQ(s.size(), 20u) << s;
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s[19], 'Z');
}

TEST(HarnessFlags, OrderAndEmptyMembers) {
  HarnessFlags none;
  none.harness_args = {"", "--model"};
  none.add_dir = "";
  none.agent = "";
  none.state_dirs = {""};
  std::vector<std::string> argv = {"claude", "-p"};
  none.push_onto(argv);
  EXPECT_EQ(argv, (std::vector<std::string>{"claude", "-p", "", "--model"}));

  HarnessFlags all;
  all.add_dir = "/w";
  all.agent = "rev";
  all.allowed_tools = "Read";
  all.disallowed_tools = "Bash";
  all.state_dirs = {"/w", "/s"};
  all.harness_args = {"--model", "x"};
  argv = {"claude"};
  all.push_onto(argv);
  EXPECT_EQ(argv, (std::vector<std::string>{"claude", "--add-dir", "/w", "--agent", "rev", "--allowedTools", "Read",
                                            "--disallowedTools", "Bash", "--add-dir", "/w", "--add-dir", "/s",
                                            "--model", "x"}));
}

TEST(ClaudeProgram, SettingOverPath) {
  {
    t::EnvScope e("JIV_CLAUDE_BIN", "/opt/c/claude");
    EXPECT_EQ(jiv::claude_program::program(), "/opt/c/claude");
  }
  t::EnvScope e("JIV_CLAUDE_BIN", "");
  EXPECT_EQ(jiv::claude_program::program(), "claude");
}
