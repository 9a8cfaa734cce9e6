#include "hooks/lead_guard/lexer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/fuzz_input.h"

namespace jiv::lead_guard {
namespace {

using T = std::vector<std::string>;

TEST(Lexer, TokensOfCommandLines) {
  struct Case {
    std::string text;
    T want;
  } cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"echo ''", {"echo"}},
      {"a\\ b", {"a b"}},
      {"abc\\", {"abc\\"}},
      {"echo \"a\\nb\" \"q\\\"\"", {"echo", "a\\nb", "q\""}},
      {"x=1 y=2 cmd", {"x=1", "y=2", "cmd"}},
      {"echo hi # note", {"echo", "hi", "#", "note"}},
      {"a && b || c; d & e | f", {"a", "&&", "b", "||", "c", ";", "d", "&", "e", "|", "f"}},
      {"a;;b", {"a", ";;", "b"}},
      {"a|||b", {"a", "|||", "b"}},
      {"a\n\nb", {"a", "\n\n", "b"}},
      {"cmd &> log", {"cmd", "&>", "log"}},
      {"cmd &>log", {"cmd", "&>", "log"}},
      {"cmd &>> log", {"cmd", "&>", ">", "log"}},
      {"cmd 2>&1 >out", {"cmd", "2>&", "1", ">", "out"}},
      {"cmd 2>err", {"cmd", "2>", "err"}},
      {"a2>b", {"a2", ">", "b"}},
      {"0<in", {"0", "<", "in"}},
      {"a <<< w", {"a", "<<<", "w"}},
      {"(cd x; make)", {"(", "cd", "x", ";", "make", ")"}},
      {"a )", {"a", ")"}},
      {"diff <(a) <(b)", {"diff", "<", "(", "a", ")", "<", "(", "b", ")"}},
      {"echo $(date)", {"echo", "$(date)", "\n", "date"}},
      {"a $(b $(x)) d", {"a", "$(b $(x))", "d", "\n", "x", "\n", "b", "$(x)"}},
      {"echo \"x $(y z)\"", {"echo", "x $(y z)", "\n", "y", "z"}},
      {"echo `date`", {"echo", "`date`", "\n", "date"}},
      {"echo $((1+2))", {"echo", "$(( 1+2 ))"}},
      {"f(x)", {"f(x)"}},
      {"arr=(1 2)", {"arr=(1 2)"}},
      {"cat <<EOF\nhello\nEOF", {"cat", "<<", "EOF", "\n"}},
      {"bash <<EOF\ntee f\nEOF\n", {"bash", "<<", "EOF", "tee", "f", "\n"}},
      {"bash <<'EOF'\ntee f\nEOF\nls", {"bash", "<<", "EOF", "tee", "f", "\n", "ls"}},
      {"sh -s <<EOF\ntee f\nEOF\n", {"sh", "-s", "<<", "EOF", "\n"}},
      {"/bin/sh <<-END\n\ttee g\n\tEND\nls", {"/bin/sh", "<<-", "END", "tee", "g", "\n", "ls"}},
      {"bash <<EOF\ntee f", {"bash", "<<", "EOF", "\n"}},
      {"cat <<EOF", {"cat", "<<", "EOF"}},
      {"echo ((x", {"echo", "(", "(", "x"}},
      {"echo (abc", {"echo", "(", "abc"}},
      {"grün café", {"grün", "café"}},
  };
  for (const auto& c : cases) {
    auto got = lex_at_depth(c.text, 0);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Lexer, CutOffTextFailsWhole) {
  for (std::string text : {"echo 'abc", "echo \"abc", "echo $(abc", "f(abc", "echo `abc", "echo \"$(a\"", "x `a $(b`"})
    EXPECT_FALSE(lex_at_depth(text, 0)) << text;
}

TEST(Lexer, DepthLimit) {
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "$(";
    s += "x";
    for (int i = 0; i < n; ++i) s += ")";
    return s;
  };
  EXPECT_TRUE(lex_at_depth(nested(128), 0));
  EXPECT_FALSE(lex_at_depth(nested(129), 0));
  EXPECT_FALSE(lex_at_depth(nested(1), 128));
}

TEST(Lexer, HostileTextNeverCrashes) {
  testing::FuzzInput fuzz(27);
  std::vector<std::string> samples = {"a $(b `c` \"d $(e)\") | f >> g 2>&1", "bash <<EOF\nx $(y)\nEOF\n", "((((((((",
                                      "'\"`$(\\"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = fuzz.next(samples);
    if (auto toks = lex_at_depth(text, 0)) {
      for (const auto& t : *toks) ASSERT_FALSE(t.empty()) << text;
      (void)write_targets(*toks);
    }
  }
}

TEST(WriteTargets, FilesACommandWrites) {
  struct Case {
    std::string text;
    T want;
  } cases[] = {
      {"echo hi > out.txt", {"out.txt"}},
      {"echo hi >> log", {"log"}},
      {"cmd 2> err.txt", {"err.txt"}},
      {"cmd &> all.log", {"all.log"}},
      {"cmd > /dev/null 2>&1", {}},
      {"cat a | tee b c", {"b", "c"}},
      {"tee -a log", {"log"}},
      {"tee -i f", {}},
      {"cp -r src dst", {"dst"}},
      {"mv a b c/", {"c/"}},
      {"install -m 755 tool bin/tool", {"bin/tool"}},
      {"dd if=x of=y bs=1", {"y"}},
      {"dd of=", {}},
      {"sed -i 's/a/b/' f.txt", {"f.txt"}},
      {"sed -i.bak -e x f", {"f"}},
      {"sed 's/a/b/' f.txt", {}},
      {"sed -i~ x f", {}},
      {"perl -pi -e 's/a/b/' f", {"f"}},
      {"sudo tee /etc/hosts", {"/etc/hosts"}},
      {"env A=1 tee f", {"f"}},
      {"FOO=bar truncate -s 0 f", {"0", "f"}},
      {"sudo -u root tee f", {}},
      {"/usr/bin/tee f", {}},
      {"(cd x && tee f)", {"f"}},
      {"echo $(tee f)", {"f"}},
      {"git commit -m x", {}},
      {"rm -rf build", {}},
      {"cat x\n\ntee f", {}},
      {"bash <<EOF\ntee f\nEOF\n", {}},
      {"tee f < in", {"f"}},
      {"> f cmd", {"f"}},
      {"echo x >>> f", {}},
      {"echo a > b > c", {"b", "c"}},
  };
  for (const auto& c : cases) {
    auto toks = lex_at_depth(c.text, 0);
    ASSERT_TRUE(toks) << c.text;
    EXPECT_EQ(write_targets(*toks), c.want) << c.text;
  }
}

}  // namespace
}  // namespace jiv::lead_guard
