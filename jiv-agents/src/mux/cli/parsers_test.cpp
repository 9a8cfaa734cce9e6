/*
 * Checks the flag parsers through tables of input and expected result, including the exact refusal
 * text. The tables concentrate on edges: signs, spaces, empty input and the 64-bit limit. Only the
 * calling-pane test touches the process environment, one value per case.
 */
#include "mux/cli/parsers.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_cli {
namespace {

TEST(Parsers, NumbersTakeAnOptionalPlusAndNothingElse) {
  // The two long numbers are 2^64 - 1, the largest value that fits, and 2^64, the first that must
  // be refused rather than wrap to 0. Leading zeros do not switch the base, so "007" is 7.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {{"+7", 7},
                                                                              {"007", 7},
                                                                              {"18446744073709551615", UINT64_MAX},
                                                                              {"", std::nullopt},
                                                                              {"+", std::nullopt},
                                                                              {"-", std::nullopt},
                                                                              {"-1", std::nullopt},
                                                                              {" 1", std::nullopt},
                                                                              {"18446744073709551616", std::nullopt}};
  for (const auto& [text, want] : cases) {
    auto got = parse_u64(text, "--to");
    // Zero would be a valid result, so the expected value is optional and its absence stands for a
    // refusal.
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), "--to needs a number, got " + quoted_text(text));
    }
  }
  EXPECT_EQ(parse_u64("x", "--to").error(), "--to needs a number, got \"x\"");
}

TEST(Parsers, DirectionsAreExactLowerCaseWords) {
  EXPECT_EQ(*parse_dir("left", "-d"), proto::Dir::Left);
  EXPECT_EQ(*parse_dir("down", "-d"), proto::Dir::Down);
  // The label is repeated as given, so the message names the spelling of the flag the verb passed
  // in.
  EXPECT_EQ(parse_dir("Left", "--dir").error(), "--dir must be left, right, up, or down (got \"Left\")");
  // Unlike the pane variable, directions are not trimmed, and the quotes in the message make the
  // stray space visible.
  EXPECT_EQ(parse_dir(" up", "-d").error(), "-d must be left, right, up, or down (got \" up\")");
}

TEST(Parsers, TheCallingPaneDropsPercentSignsAndSpaces) {
  // A missing outer value means the variable is unset, which is a separate case from set but
  // empty; both give none.
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> cases = {
      {"%12", 12},
      {" 12 ", 12},
      {" %12 ", 12},
      {"%%12", 12},
      {"+4", 4},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"12a", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [value, want] : cases) {
    // The scope is created inside the loop, so each value lasts for one case and does not leak
    // into the next.
    jiv::testing::EnvScope env({{"JIV_PANE", value}});
    EXPECT_EQ(pane_from_env(), want) << value.value_or("<unset>");
  }
}

TEST(Parsers, TabSelectorsInTheirOrderOfPrecedence) {
  using K = proto::TabSel::Kind;
  // These rows pin down the order of the checks. "new" is a command but "name:new" is a name, "+5"
  // is an ordinal, and "-5", "+" and a twenty-digit number fall through to names because they do
  // not parse.
  const std::vector<std::tuple<std::string, K, uint64_t, std::string>> cases = {
      {"id:7", K::Id, 7, ""},
      {"ordinal:+4", K::Index, 4, ""},
      {"name:", K::Name, 0, ""},
      {"name:new", K::Name, 0, "new"},
      {"new", K::New, 0, ""},
      {"active", K::Active, 0, ""},
      {"+5", K::Index, 5, ""},
      {"-5", K::Name, 0, "-5"},
      {"+", K::Name, 0, "+"},
      {"", K::Name, 0, ""},
      {"99999999999999999999", K::Name, 0, "99999999999999999999"}};
  for (const auto& [text, kind, n, name] : cases) {
    auto got = parse_tab_sel(text);
    // Every row here must be accepted; the refusals are checked separately below the loop.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->kind, kind) << text;
    EXPECT_EQ(got->number, n) << text;
    EXPECT_EQ(got->name, name) << text;
  }
  // The quoted part is only what follows the prefix, so a bare "id:" reports empty quotes.
  EXPECT_EQ(parse_tab_sel("id:").error(), "--tab id: needs a number, got \"\"");
  EXPECT_EQ(parse_tab_sel("ordinal:x").error(), "--tab ordinal: needs a number, got \"x\"");
}

TEST(Parsers, BlockSelectorsAreLastOrASequenceNumber) {
  // No sequence number means the last block, so the test looks for absence and not for a special
  // value.
  EXPECT_FALSE(parse_block_sel("last")->seq);
  EXPECT_EQ(parse_block_sel("+3")->seq, 3u);
  // "Last" shows that the word is case sensitive, and the empty string shows that a missing value
  // does not default to the last block.
  for (const char* bad : {"Last", "", "-1"})
    EXPECT_EQ(parse_block_sel(bad).error(),
              std::string("--block takes `last` or a seq number, got ") + quoted_text(bad));
}

}  // namespace
}  // namespace jiv::mux_cli
