/*
 * Pins the scope text cut from a target line, the matching of follow-up details, the shortening of
 * titles, the proof needed to adopt a pull request, and the exact JSON text of a receipt. Each
 * test passes literal input straight to the functions and compares the results, so no state passes
 * from one test to the next.
 */
#include "backlog/target_binding/target_binding.h"

#include <gtest/gtest.h>

namespace jiv::backlog::target_binding {
namespace {

TEST(Scope, WordsBeyondOptionsAndTheNode) {
  // The first row's slug is also a word in several inputs, yet "tidy" stays in their scope: these
  // cases drop the node's id, not its slug.
  const std::vector<Json> rows = {Json{{"id", "ab-1f2e3d4c"}, {"slug", "tidy"}}, Json{{"id", "ab-99990000"}}};
  struct Case {
    const char* input;
    std::optional<std::string> scope;
  } cases[] = {
      {"fork small tidy the docs", "tidy the docs"},
      {"ab-1f2e3d4c fork small tidy the docs", "fork small tidy the docs"},
      // A dropped node word ends the leading options, so later option words are kept.
      {"fork ab-1f2e3d4c small tidy", "small tidy"},
      {"tidy the docs fork small", "tidy the docs fork small"},
      {"Beast Mode S the fix", "the fix"},
      {"beast the fix", "the fix"},
      {"\"tidy the docs\"", "tidy the docs"},
      {"'\"tidy\"'", "tidy"},
      // Another spelling of the node's id is the node too; another node is scope.
      {"ab-1f2e fix it", "fix it"},
      {"ab1f2e3d4c fix it", "fix it"},
      {"fix ab-99990000", "fix ab-99990000"},
      {"fork small ab-1f2e3d4c", std::nullopt},
      {"", std::nullopt},
      {"  \"\"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_of(c.input, "ab-1f2e3d4c", rows), c.scope) << c.input;
}

TEST(Scope, FollowUpDetailsFoldWhiteSpace) {
  // Outer blanks are dropped, and a newline or tab between words equals one space.
  EXPECT_TRUE(is_follow_up_of("tidy the docs", "  tidy\n the\tdocs "));
  EXPECT_FALSE(is_follow_up_of("tidy the docs", "tidy the doc"));
  EXPECT_FALSE(is_follow_up_of("", "x"));
}

TEST(Scope, TitleCutOnCharacterBoundary) {
  EXPECT_EQ(first_chars("abc", 90), "abc");
  // The limit counts characters, not bytes: the fourth character takes two bytes, so the result is
  // five bytes long.
  EXPECT_EQ(first_chars("caf\xc3\xa9s", 4), "caf\xc3\xa9");
  EXPECT_EQ(first_chars(std::string(100, 'x'), 90), std::string(90, 'x'));
}

TEST(Adoption, OnlyAnOpenPrWhoseHeadIsTheBranch) {
  EXPECT_TRUE(adoption_proven(PrFact{"OPEN", "feat/x"}, "feat/x"));
  EXPECT_FALSE(adoption_proven(PrFact{"MERGED", "feat/x"}, "feat/x"));
  EXPECT_FALSE(adoption_proven(PrFact{"OPEN", "feat/y"}, "feat/x"));
  // Two empty names are equal, but that proves nothing about a branch.
  EXPECT_FALSE(adoption_proven(PrFact{"OPEN", ""}, ""));
  EXPECT_FALSE(adoption_proven(std::nullopt, "feat/x"));
}

TEST(ReceiptJson, KeysInOrder) {
  Receipt r = receipt("continue", "no_node", std::nullopt);
  // Absent values are written as null instead of being left out, so a reader finds the same keys
  // in each receipt.
  EXPECT_EQ(json_text::compact_dumps(r.to_json()),
            R"({"verdict":"continue","reason":"no_node","source_node":null,"effective_node":null,"pr":null,)"
            R"("scope":null,"reused":false,"effective_plan":null,"message":"","next":null})");
}

}  // namespace
}  // namespace jiv::backlog::target_binding
