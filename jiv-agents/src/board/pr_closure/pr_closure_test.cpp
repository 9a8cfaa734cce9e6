#include "board/pr_closure/pr_closure.h"

#include <gtest/gtest.h>

namespace jiv::org_board::pr_closure {
namespace {

using V = std::vector<std::string>;

TEST(PrClosure, TheLastWholeClosureLineNamesTheNodes) {
  struct Case {
    const char* body;
    V ids;
  } cases[] = {
      {"Fixes: ab-12345678", {"ab-12345678"}},
      {"fixes ab-1234, ab-abcdef01 ab-1234", {"ab-1234", "ab-abcdef01"}},
      {"BACKLOG-CLOSURE: ab-00000001", {"ab-00000001"}},
      {"Backlog-Closure:ab-00000001,ab-00000002\r", {"ab-00000001", "ab-00000002"}},
      // The last closure line wins; one with a stray token is no closure line.
      {"Fixes: ab-00000001\nbody\nFixes: ab-00000002", {"ab-00000002"}},
      {"Fixes: ab-00000001\nFixes: ab-00000002 #12", {"ab-00000001"}},
      // Prefix without a dash, and the widest prefix.
      {"Fixes: x1234", {"x1234"}},
      {"Fixes: abcdefgh-1234", {"abcdefgh-1234"}},
      {"Fixes: abcdefghi-1234", {}},
      {"Fixes: ab-123", {}},
      {"Fixes: AB-12345678", {}},
      {"Fixes: ab-123456789", {}},
      {"Fixes:", {}},
      {"Fixesab-12345678", {}},
      {"  Fixes: ab-12345678", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.body), c.ids) << c.body;
}

TEST(PrClosure, LineRestAndTokens) {
  using Rest = std::optional<std::string_view>;
  const std::pair<const char*, Rest> rests[] = {
      {"Fixes", Rest("")},
      {"FIXES: nd-12cd", Rest(" nd-12cd")},
      {"fixes nd-12cd", Rest(" nd-12cd")},
      {"Backlog-Closure:nd-12cd", Rest("nd-12cd")},
      {"Fixed nd-12cd", std::nullopt},
      {"fixesnd-12cd", std::nullopt},
      {" Fixes nd-12cd", std::nullopt},
  };
  for (const auto& [line, want] : rests) EXPECT_EQ(closure_line_rest(line), want) << line;

  using Ids = std::optional<std::vector<std::string>>;
  const std::pair<const char*, Ids> tokens[] = {
      {" nd-12cd, ab12cd34 nd-12cd,,", Ids({"nd-12cd", "ab12cd34"})},
      {"", Ids(std::vector<std::string>{})},
      {" , ", Ids(std::vector<std::string>{})},
      {"nd-12cd and", std::nullopt},
      {"ND-12CD", std::nullopt},
  };
  for (const auto& [rest, want] : tokens) EXPECT_EQ(parse_line_tokens(rest), want) << rest;
}

}  // namespace
}  // namespace jiv::org_board::pr_closure
