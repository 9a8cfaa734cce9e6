/*
 * Feeds command strings through the real lexer and checks how they are cut into stages and which
 * head each stage yields. The tables fix the results of strict and lenient option handling side by
 * side. A last table covers `has_dash_m_module`, which works on argument lists like those in
 * `StageHead::args`.
 */
#include "fleet/test_run/test_command.h"
#include "hooks/guards/stages.h"

#include <gtest/gtest.h>

namespace jiv::test_run_guard {
namespace {

using T = std::vector<std::string>;

// When the lexer returns nothing, the result is an empty token list, so such input looks like an
// empty command.
Tokens lex(const std::string& s) {
  auto t = lead_guard::lex_at_depth(s, 0);
  return t ? *t : Tokens{};
}

// The words of each stage.
std::vector<T> cut(const std::string& s) {
  std::vector<T> out;
  // Copying into plain strings drops the operator mark, so a quoted bar shows up as an ordinary
  // "|" word.
  for (const auto& st : stages(lex(s))) out.emplace_back(st.begin(), st.end());
  return out;
}

TEST(Stages, CutAtLoneBars) {
  EXPECT_EQ(cut("a | b | c").size(), 3u);
  EXPECT_EQ(cut("| a"), (std::vector<T>{{"a"}}));
  EXPECT_EQ(cut("a | | b"), (std::vector<T>{{"a"}, {"b"}}));
  EXPECT_EQ(cut("a || b"), (std::vector<T>{{"a", "||", "b"}}));
  // Quoted and escaped bars are text and do not cut, unlike the bare bar; "||" above is an
  // operator of its own and does not cut either.
  EXPECT_EQ(cut("a '|' b \\| c"), (std::vector<T>{{"a", "|", "b", "|", "c"}}));
  EXPECT_TRUE(cut("| |").empty());
  EXPECT_TRUE(cut("").empty());
}

TEST(HeadOf, WrappersAssignmentsAndOptions) {
  // A case without a name expects no head, and its other expected fields are then not compared.
  // For "timeout --foreground 60 pytest", strict mode skips only the option and stops at "60";
  // lenient mode lets the option take "60" and reaches "pytest".
  struct Case {
    std::string stage;
    bool lenient;
    std::optional<std::string> name;
    T args, wrappers;
  } cases[] = {
      {"pytest -x tests/a.py", false, "pytest", {"-x", "tests/a.py"}, {}},
      {"/usr/bin/env FOO=1 python -m pytest", false, "python", {"-m", "pytest"}, {"env"}},
      {"sudo -u root nice -n 5 cargo test", false, "cargo", {"test"}, {"sudo", "nice"}},
      {"timeout 120 jiv backlog list", false, "jiv", {"backlog", "list"}, {"timeout"}},
      {"timeout -s KILL 10 pytest", false, "KILL", {"10", "pytest"}, {"timeout"}},
      {"timeout -s KILL 10 pytest", true, "10", {"pytest"}, {"timeout"}},
      {"command -v pytest", false, std::nullopt, {}, {}},
      {"command -V cargo", true, std::nullopt, {}, {}},
      {"command pytest", false, "pytest", {}, {"command"}},
      {"( cd x", false, "cd", {"x"}, {}},
      {"! grep -q a f", false, "grep", {"-q", "a", "f"}, {"!"}},
      {"> out.txt pytest", false, "out.txt", {"pytest"}, {}},
      {"A=1 B=2", false, std::nullopt, {}, {}},
      {"env -i -u PATH pytest", false, "pytest", {}, {"env"}},
      {"env -u PATH", false, std::nullopt, {}, {}},
      {"nice -10 pytest", false, "pytest", {}, {"nice"}},
      {"timeout --foreground 60 pytest", false, "60", {"pytest"}, {"timeout"}},
      {"timeout --foreground 60 pytest", true, "pytest", {}, {"timeout"}},
      {"gtimeout 5m cargo test", false, "cargo", {"test"}, {"gtimeout"}},
      {"if pytest", false, "if", {"pytest"}, {}},
      {"then pytest", false, "pytest", {}, {"then"}},
      {"bin/ x", false, "", {"x"}, {}},
      {"-x foo", false, "-x", {"foo"}, {}},
      {"_x1=a=b =x", false, "=x", {}, {}},
  };
  for (const auto& c : cases) {
    auto h = head_of(lex(c.stage), c.lenient);
    if (!c.name) {
      EXPECT_FALSE(h) << c.stage;
      continue;
    }
    // An assert, because the lines below dereference the head.
    ASSERT_TRUE(h) << c.stage;
    EXPECT_EQ(h->name, *c.name) << c.stage;
    EXPECT_EQ(h->args, c.args) << c.stage;
    EXPECT_EQ(h->wrappers, c.wrappers) << c.stage;
  }
}

// The module may stand anywhere in the arguments, be joined to "-m" or be given as a path whose
// base name matches. The name must match whole, so "pytest_cov" and "pytest.main" do not count,
// and an "-m" with nothing after it is no match.
TEST(HasDashMModule, NamedModules) {
  struct Case {
    T args;
    bool want;
  } cases[] = {{{"-m"}, false},
               {{"-m", "pytest"}, true},
               {{"-mpytest"}, true},
               {{"-m", "pytest_cov"}, false},
               {{"-m", "foo", "-m", "pytest"}, true},
               {{"script.py", "-m", "pytest"}, true},
               {{"-m", "pytest.main"}, false},
               {{"-m", "/opt/x/pytest"}, true}};
  for (const auto& c : cases) EXPECT_EQ(test_run::has_dash_m_module(c.args, "pytest"), c.want);
}

}  // namespace
}  // namespace jiv::test_run_guard
