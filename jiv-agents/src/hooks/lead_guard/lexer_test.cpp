/*
 * Holds the lexer and the write-target scan to tables of command text and expected results. The
 * first tables compare token spellings; a later one also checks the mark that tells an operator
 * from a quoted word spelled the same. Other tests cover text that must fail whole, the nesting
 * limit and the line printed for an unreadable command. A fuzz run sends generated text through
 * the lexer and `write_targets` together. The last table lexes each command before asking for its
 * targets, so its rows lean on the lexer's results too.
 */
#include "base/shell_lex/lexer.h"
#include "hooks/lead_guard/write_targets.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/fuzz_input.h"

namespace jiv::lead_guard {
namespace {

using T = std::vector<std::string>;

// Keeps the spellings and drops the operator mark, so a table compared through this cannot tell a
// quoted `&&` from a bare one; AQuotedOperatorIsAWord checks the mark separately.
T texts(const Tokens& toks) { return T(toks.begin(), toks.end()); }

// Several rows pin rules that are easy to break. An empty word vanishes, as in `echo ''`. A run
// such as `|||` stays one token, yet `&>>` comes out as `&>` and `>`. Digits join a following `>`
// when they are the whole word: `2>err` starts with `2>`, but `a2>b` gives `a2` and `>`. Blank
// lines and comment-only lines collapse into one newline token.
TEST(Lexer, TokensOfCommandLines) {
  struct Case {
    std::string text;
    // A substitution stays whole inside its word, and its contents follow the command line,
    // innermost first: `a $(b $(x)) d` ends with a newline and `x`, then a newline, `b` and
    // `$(x)`. A here-document body is lexed for a bare `bash` or `/bin/sh`, but not for `cat` or
    // `sh -s`.
    T want;
  } cases[] = {
      {"ls -la", {"ls", "-la"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"echo ''", {"echo"}},
      {"a\\ b", {"a b"}},
      {"abc\\", {"abc\\"}},
      {"echo \"a\\nb\" \"q\\\"\"", {"echo", "a\\nb", "q\""}},
      {"x=1 y=2 cmd", {"x=1", "y=2", "cmd"}},
      {"echo hi # note", {"echo", "hi"}},
      {"a && b || c; d & e | f", {"a", "&&", "b", "||", "c", ";", "d", "&", "e", "|", "f"}},
      {"a;;b", {"a", ";;", "b"}},
      {"a|||b", {"a", "|||", "b"}},
      {"a\n\nb", {"a", "\n", "b"}},
      {"a\n \n# c\n\nb", {"a", "\n", "b"}},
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
      {"bash <<EOF\ntee f\nEOF\n", {"bash", "<<", "EOF", "\n", "tee", "f", "\n"}},
      {"bash <<'EOF'\ntee f\nEOF\nls", {"bash", "<<", "EOF", "\n", "tee", "f", "\n", "ls"}},
      {"sh -s <<EOF\ntee f\nEOF\n", {"sh", "-s", "<<", "EOF", "\n"}},
      {"/bin/sh <<-END\n\ttee g\n\tEND\nls", {"/bin/sh", "<<-", "END", "\n", "tee", "g", "\n", "ls"}},
      {"bash <<EOF\ntee f", {"bash", "<<", "EOF", "\n", "tee", "f", "\n"}},
      {"cat <<EOF", {"cat", "<<", "EOF"}},
      {"echo ((x", {"echo", "(", "(", "x"}},
      {"echo (abc", {"echo", "(", "abc"}},
      {"grün café", {"grün", "café"}},
  };
  for (const auto& c : cases) {
    auto got = lex_at_depth(c.text, 0);
    // Has to stop the test rather than just record a failure, because the next line dereferences
    // the result.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(texts(*got), c.want) << c.text;
  }
}

// The spellings the shell reads past: comments, `$'...'` and `$"..."`, line
// continuations, here-documents as the shell delimits them, here-strings.
TEST(Lexer, ReadsAsTheShellReads) {
  struct Case {
    std::string text;
    // Fed text that is cut off does not fail the outer command: an unclosed `$(` in a
    // here-document body, or an open quote in a here-string, just adds no tokens. Two
    // here-documents on one line take their bodies in order, so A's is passed over for `cat` and
    // B's is lexed for `bash`.
    T want;
  } cases[] = {
      {"make 2>&1 | tail -3; echo rc=$?  # don't", {"make", "2>&", "1", "|", "tail", "-3", ";", "echo", "rc=$?"}},
      {"a # c\nb", {"a", "\n", "b"}},
      {"a;#c", {"a", ";"}},
      {"echo >#x", {"echo", ">"}},
      {"# only a comment", {}},
      {"a#b '#' \"#\" \\#x ''#y", {"a#b", "#", "#", "#x", "#y"}},
      {"echo $# ${#x} $(( 16#ff ))", {"echo", "$#", "${#x}", "$(( 16#ff ))"}},
      {"x=$(echo a # c\n)", {"x=$(echo a \n)", "\n", "echo", "a", "\n"}},
      {"echo `a # c`", {"echo", "`a # c`", "\n", "a"}},
      {"echo $'don\\'t'", {"echo", "don't"}},
      {"echo $'a\\tb\\n' a$'\\x41'", {"echo", "a\tb\n", "aA"}},
      {"echo $'\\101\\1234\\u00e9\\U0001F600\\ud800'", {"echo", "AS4\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"}},
      {"echo $'\\cA\\c?\\e\\E\\a\\b\\f\\v\\r\\?\\\"\\\\'", {"echo", "\x01\x7f\x1b\x1b\a\b\f\v\r?\"\\"}},
      {"echo $'\\q\\x\\u\\c'", {"echo", "\\q\\x\\u\\c"}},
      {"echo $'ab\\x00cd'ef $'\\0'", {"echo", "abef"}},
      {"echo $'a\\\nb' $'#'", {"echo", "a\\\nb", "#"}},
      {"echo \\$'x' \"$\"'y' $$'z' $\"hi\"", {"echo", "$x", "$y", "$$z", "hi"}},
      {"ec\\\nho hi \\\n| tail", {"echo", "hi", "|", "tail"}},
      {"echo \"a\\\nb\" 'a\\\nb'", {"echo", "ab", "a\\\nb"}},
      {"echo a \\\n# c", {"echo", "a"}},
      {"# c \\\necho x", {"\n", "echo", "x"}},
      {"cat <<EOF > out\nx\nEOF\nls", {"cat", "<<", "EOF", ">", "out", "\n", "ls"}},
      {"cat <<EOF # note\nx\nEOF\nls", {"cat", "<<", "EOF", "\n", "ls"}},
      {"cat <<A; bash <<B\nx\nA\ntee f\nB\nls",
       {"cat", "<<", "A", ";", "bash", "<<", "B", "\n", "tee", "f", "\n", "ls"}},
      {"bash <<A; bash <<B\ntee a\nA\ntee b\nB",
       {"bash", "<<", "A", ";", "bash", "<<", "B", "\n", "tee", "a", "\n", "tee", "b", "\n"}},
      {"cat <<EOF\n$(tee f) `tee g`\nEOF", {"cat", "<<", "EOF", "\n", "\n", "tee", "f", "\n", "tee", "g"}},
      {"cat <<'EOF'\n$(tee f)\nEOF", {"cat", "<<", "EOF", "\n"}},
      {"cat <<\\EOF\n$(tee f)\nEOF", {"cat", "<<", "EOF", "\n"}},
      {"cat <<EOF\n$(tee f\nEOF", {"cat", "<<", "EOF", "\n"}},
      {"bash <<< 'tee f' | cat", {"bash", "<<<", "tee f", "|", "cat", "\n", "tee", "f"}},
      {"bash <<<$'a\\nb'", {"bash", "<<<", "a\nb", "\n", "a", "\n", "b"}},
      {"cat <<< 'tee f'", {"cat", "<<<", "tee f"}},
      {"bash <<< 'echo \"x'", {"bash", "<<<", "echo \"x"}},
  };
  for (const auto& c : cases) {
    auto got = lex_at_depth(c.text, 0);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(texts(*got), c.want) << c.text;
  }
}

// No tokens come back for the part before the cut, so a caller cannot mistake half a command for a
// whole one. In `echo $(a # )` the comment swallows the parenthesis, and in `$'abc\'` the last
// quote is escaped, so neither ever closes. A bare `echo (abc` is different: the first table
// expects it to lex.
TEST(Lexer, CutOffTextFailsWhole) {
  for (std::string text : {"echo 'abc", "echo \"abc", "echo $(abc", "f(abc", "echo `abc", "echo \"$(a\"", "x `a $(b`",
                           "echo $'abc", "echo $'abc\\'", "echo $(a # )", "echo \"a\\\n"})
    EXPECT_FALSE(lex_at_depth(text, 0)) << text;
}

TEST(Lexer, AnUnreadableCommandIsSaidOnStandardError) {
  ::testing::internal::CaptureStderr();
  // The quote before `rc` never closes, so the command counts as unreadable and the line is
  // printed.
  EXPECT_TRUE(say_if_unreadable("pipe-guard", "make | tail -3; echo 'rc"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pipe-guard: " + std::string(kUnreadable) + "\n");
  ::testing::internal::CaptureStderr();
  // The apostrophe sits in a comment and opens no quote, so nothing may be printed.
  EXPECT_FALSE(say_if_unreadable("pipe-guard", "make | tail -3; echo rc  # don't"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A group may be opened at depths 0 to 127. From depth 0 that allows 128 nested substitutions, and
// the 129th would open at depth 128 and fails. Starting at depth 128, even one is too many.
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
  // Here-documents fed to a shell nest one level each, and a chain of them
  // fails like deep groups instead of exhausting the stack.
  auto chain = [](int n) {
    // No here-document here is ever closed, so each body holds all the lines after it, and n lines
    // nest n levels deep.
    std::string s;
    for (int i = 0; i < n; ++i) s += "bash <<E\n";
    return s + "tee f";
  };
  auto deep = lex_at_depth(chain(127), 0);
  ASSERT_TRUE(deep);
  // The innermost `tee f` must still surface at the deepest chain that lexes; a success without it
  // would hide the command from a guard.
  EXPECT_NE(std::find(deep->begin(), deep->end(), "tee"), deep->end());
  EXPECT_FALSE(lex_at_depth(chain(128), 0));
  // Far past the limit, this shows that the depth check stops the descent early.
  EXPECT_FALSE(lex_at_depth(chain(50000), 0));
  // Here-strings nest only through quoting, which grows with every level.
  std::string strings = "tee f";
  // Six levels are enough: a level turns each inner quote into three and adds two around the
  // whole, so the counts run 2, 8, 26, 80, 242 and 728.
  for (int i = 0; i < 6; ++i) {
    std::string quoted = "'";
    for (char c : strings) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    strings = "bash <<< " + quoted + "'";
  }
  auto inner = lex_at_depth(strings, 0);
  ASSERT_TRUE(inner);
  // The innermost command's tokens come last, after those of the five levels around it.
  EXPECT_EQ(T(inner->end() - 2, inner->end()), (T{"tee", "f"}));
}

// Quoting makes a word of any text: a quoted or escaped operator spelling is a
// word the shell hands to the command, and only the bare spelling is an operator.
TEST(Lexer, AQuotedOperatorIsAWord) {
  // Quoting is judged character by character: in `\&&` the first ampersand is a word and the
  // second an operator. A quoted `2` before `>` is a plain word and does not become part of the
  // redirection, while a bare `2>` is one operator. A `$'\n'` has the same spelling as the newline
  // operator, so the mark alone tells them apart.
  struct Case {
    std::string text;
    T want;
    std::string ops;  // one letter a token: o an operator, w a word
  } cases[] = {
      {"a && b", {"a", "&&", "b"}, "wow"},
      {"echo '&&' rm", {"echo", "&&", "rm"}, "www"},
      {"echo \\&\\& rm", {"echo", "&&", "rm"}, "www"},
      {"echo \\&& rm", {"echo", "&", "&", "rm"}, "wwow"},
      {"echo \"||\" x ';' y '|' z", {"echo", "||", "x", ";", "y", "|", "z"}, "wwwwwww"},
      {"echo '>' f '<' g", {"echo", ">", "f", "<", "g"}, "wwwww"},
      {"echo '(' x ')'", {"echo", "(", "x", ")"}, "wwww"},
      {"echo $'\\n' x", {"echo", "\n", "x"}, "www"},
      {"echo '2'>f", {"echo", "2", ">", "f"}, "wwow"},
      {"echo 2>f", {"echo", "2>", "f"}, "wow"},
      {"(a) | b\nc", {"(", "a", ")", "|", "b", "\n", "c"}, "owoowow"},
  };
  for (const auto& c : cases) {
    auto got = lex_at_depth(c.text, 0);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(texts(*got), c.want) << c.text;
    // Building one string for the whole list lets a failure show which token has the wrong mark.
    std::string ops;
    for (const auto& t : *got) ops += t.op ? 'o' : 'w';
    EXPECT_EQ(ops, c.ops) << c.text;
  }
  auto toks = lex_at_depth("echo '&&' x", 0);
  ASSERT_TRUE(toks);
  // Both tokens at index 1 are spelled `&&`, so `ends_command` has to go by the mark and not by
  // the text.
  EXPECT_FALSE(ends_command((*toks)[1]));
  EXPECT_TRUE(ends_command((*lex_at_depth("a && b", 0))[1]));
}

TEST(Lexer, HostileTextNeverCrashes) {
  testing::FuzzInput fuzz(27);
  std::vector<std::string> samples = {"a $(b `c` \"d $(e)\") | f >> g 2>&1",
                                      "bash <<EOF\nx $(y)\nEOF\n",
                                      "((((((((",
                                      "'\"`$(\\",
                                      "make 2>&1 | tail -3; echo rc=$?  # don't",
                                      "echo $'it\\'s \\x41\\u00e9' \\\n | tee f",
                                      "cat <<A; bash <<-'B'\n$(x)\nA\n\ttee g\n\tB\nbash <<< \"ls | head\""};
  int lexed = 0;
  // Odd rounds use the shell-flavoured generator and even rounds the general one, both fed with
  // the same samples.
  for (int i = 0; i < 3000; ++i) {
    std::string text = i % 2 ? fuzz.shell(samples) : fuzz.next(samples);
    auto toks = lex_at_depth(text, 0);
    // Failing to lex is a valid outcome for this input; the checks below apply to text that was
    // read.
    if (!toks) continue;
    ++lexed;
    // Empty words are dropped while lexing, so an empty token here would break that rule.
    for (const auto& t : *toks) ASSERT_FALSE(t.empty()) << text;
    (void)write_targets(*toks);
    // A comment at the end changes nothing the lexer read, whatever it holds.
    if (text.find("<<") == std::string::npos && !text.empty() && text.back() != '\\') {
      // Text with `<<` is left out because the added words could land in a here-document body. A
      // final backslash would escape the added space, making the `#` part of a word and the quote
      // a real one. The emptiness test comes before `back()`, which needs a character.
      EXPECT_EQ(lex_at_depth(text + " # it's \"open", 0), toks) << text;
    }
  }
  EXPECT_GT(lexed, 300);  // the run reaches past the cut-off checks, not only into them
}

TEST(WriteTargets, FilesACommandWrites) {
  // Rows with an empty list matter as much as the others. A quoted `>` or `&&` neither redirects
  // nor starts a new command, and `2>&1` names no file. The value after `-e` is not taken for a
  // file, so `sed -i.bak -e x f` yields `f` alone.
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
      {"cat x\n\ntee f", {"f"}},
      {"bash <<EOF\ntee f\nEOF\n", {"f"}},
      {"bash <<< 'tee f'", {"f"}},
      {"tee f < in", {"f"}},
      {"> f cmd", {"f"}},
      {"echo x >>> f", {}},
      {"echo a > b > c", {"b", "c"}},
      {"echo '>' f", {}},
      {"echo \\> f", {}},
      {"echo '&&' tee f", {}},
      {"echo '2'>f", {"f"}},
  };
  for (const auto& c : cases) {
    auto toks = lex_at_depth(c.text, 0);
    ASSERT_TRUE(toks) << c.text;
    // The order counts too: `> b > c` must give `b` before `c`.
    EXPECT_EQ(write_targets(*toks), c.want) << c.text;
  }
}

}  // namespace
}  // namespace jiv::lead_guard
