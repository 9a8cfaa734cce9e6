/*
 * Checks the argument parser and the file tail of the logs verb without a registry or a child
 * process. The parser tests compare parsed fields and exact refusal texts; the tail test writes
 * small files into a test directory and reads them back.
 */
#include "client/verbs/logs_verb.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::client_verbs {
namespace logs_verb_test {

namespace t = jiv::testing;

TEST(LogsArgs, CountFormsAgreeAndTheLastWins) {
  // The same count in each accepted spelling, with NAME before or after it; the last row gives two
  // counts, and the later "+5" must beat the 9.
  for (std::vector<std::string> words : {std::vector<std::string>{"a", "--tail=5"}, {"a", "--tail", "5"},
                                         {"-n", "5", "a"}, {"a", "-n5"}, {"a", "-n", "9", "--tail=+5"}}) {
    auto r = parse_logs_args(words);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->lines, 5u) << words.back();
    EXPECT_EQ(r->name, "a");
  }
  auto flags = parse_logs_args({"-f", "-5", "-J"});
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->name, "-5") << "a dash and a digit is a NAME";
  EXPECT_TRUE(flags->follow);
  EXPECT_TRUE(flags->json);
  EXPECT_EQ(flags->lines, 100u);
  EXPECT_EQ(parse_logs_args({"-"})->name, "-");
}

TEST(LogsArgs, UsageErrors) {
  // Ten characters over the limit of echo_extra, so the refusal shows 40 of them and "...".
  const std::string fifty(50, 'x');
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"a", "-n"}, "--tail needs a value"},
      {{"a", "--tail"}, "--tail needs a value"},
      {{"a", "-n", "-3"}, "--tail must be >= 0 (got -3)"},
      {{"a", "-n", "many"}, "--tail needs an integer (got: many)"},
      {{"a", "-nx"}, "--tail needs an integer (got: x)"},
      {{"a", "-x"}, "jiv-agents: unknown logs flag: -x"},
      {{"a", "b"}, "jiv-agents: logs takes one NAME (got extra: \"b\")."},
      {{"a", fifty}, "jiv-agents: logs takes one NAME (got extra: \"" + std::string(40, 'x') + "...\")."},
      {{}, "logs needs a <name>"},
      {{"-f"}, "logs needs a <name>"},
  };
  for (const auto& c : cases) {
    auto r = parse_logs_args(c.words);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, 2);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(LogsTail, KeepsTheLastLinesWithTheirEndings) {
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "line " + std::to_string(i) + "\n";
  const auto p = t::tree() / "log";
  t::write_file(p, lines);
  auto tail = tail_lines_keepends(p, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->rfind("line 51\n", 0), 0u);
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 100);

  // The "\r" is part of the line and survives, while the unterminated "last" gains a newline.
  // Asking for 10 of 3 lines returns all three.
  t::write_file(p, "a\r\nb\nlast");
  EXPECT_EQ(*tail_lines_keepends(p, 2), "b\nlast\n");
  EXPECT_EQ(*tail_lines_keepends(p, 10), "a\r\nb\nlast\n");
  EXPECT_EQ(*tail_lines_keepends(t::tree() / "missing", 0), "") << "a count of 0 opens nothing";
  EXPECT_FALSE(tail_lines_keepends(t::tree() / "missing", 1));
  // 0xff and 0xfe never occur in UTF-8, so the second line is refused.
  t::write_file(p, "ok\n\xff\xfe\n");
  auto bad = tail_lines_keepends(p, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

}  // namespace logs_verb_test
}  // namespace jiv::client_verbs
