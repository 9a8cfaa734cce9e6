#include "pr_watch/canonical_check/match_class.h"

#include <gtest/gtest.h>

#include <string>

namespace jiv::sync_canonical {
namespace {

TEST(MatchClass, globs_match_byte_by_byte_with_classes_and_no_escapes) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"src/a/b.txt", "src/*", true},   {"a/b.txt", "*.txt", true},   {"a/b.txt", "*.md", false},
      {"", "?", false},                 {"/", "?", true},             {"ab", "a?", true},
      {"dx", "[!a-c]x", true},          {"bx", "[!a-c]x", false},     {"]", "[]]", true},
      {"[ab", "[ab", true},             {"a", "[ab", false},          {"", "", true},
      {"x", "", false},                 {"", "[a]", false},           {"b", "[c-a]", false},
      {"-", "[a-]", true},              {"Src/x", "src/*", false},    {"a.txt.bak", "*.txt", false},
      {"a/b/c.rs", "a/*/c.rs", true},   {"abc", "a*c*", true},        {"", "*", true},
      // A later star takes over the way back; an earlier one never needs to.
      {"abcbd", "a*b*d", true},         {"abcbc", "a*b*d", false},    {"a[x]b", "a[[]x]b", true},
      {"xy", "*?*?*", true},            {"x", "*?*?*", false},        {"a*", "a[*]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(match_class(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

// Stars that could each take any run: the match stays cheap enough to finish,
// where trying every split for every star would not in any test run's life.
TEST(MatchClass, many_stars_against_a_long_miss_finish) {
  std::string name(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_FALSE(match_class(name, pattern + "b"));
  EXPECT_TRUE(match_class(name, pattern));
}

}  // namespace
}  // namespace jiv::sync_canonical
