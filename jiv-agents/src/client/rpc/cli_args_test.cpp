/*
 * Pins down what the argument parsers accept and the exact wording of several refusals. The cases
 * call the static parse functions directly with word lists that leave out the program name and
 * verb, and compare fields or one-line messages. Changing a complaint's text in the parser will
 * therefore break some of them.
 */
#include "client/rpc/cli_args.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"

namespace jiv::cli_args {
namespace {

using W = std::vector<std::string>;

TEST(SpawnAxes, EmptyListHasNoAxes) {
  auto a = SpawnAxes::scan(W{});
  ASSERT_OK(a);
  EXPECT_FALSE(a->model || a->harness || a->route);
  EXPECT_EQ(a->fence, 0u);
}

TEST(SpawnAxes, ScanAndStripAroundTheFence) {
  // The fence is at index 4, so the second --model belongs to the words behind it: it is neither a
  // repeat nor stripped.
  W words = {"--harness", "codex", "--model", "x", "--", "--model", "y"};
  auto a = SpawnAxes::scan(words);
  ASSERT_OK(a);
  EXPECT_EQ(a->harness, std::optional<std::string>("codex"));
  EXPECT_EQ(a->model, std::optional<std::string>("x"));
  EXPECT_EQ(a->fence, 4u);
  EXPECT_EQ(SpawnAxes::strip_axes(words, a->fence), (W{"--", "--model", "y"}));
  // The joined spelling is not an axis here, so scan reports no model and strip_axes returns the
  // list unchanged.
  W joined = {"--model=x", "name"};
  auto j = SpawnAxes::scan(joined);
  ASSERT_OK(j);
  EXPECT_FALSE(j->model);
  EXPECT_EQ(SpawnAxes::strip_axes(joined, j->fence), joined);
}

TEST(SpawnAxes, Refusals) {
  EXPECT_EQ(SpawnAxes::scan(W{"-m"}).error().message(), "-m needs a value");
  // The word after -m is the fence, which cannot serve as its value.
  EXPECT_EQ(SpawnAxes::scan(W{"-m", "--"}).error().message(), "-m needs a value");
  EXPECT_EQ(SpawnAxes::scan(W{"--model", "--effort", "hi"}).error().message(), "--model needs a value");
  // A single dash is long enough to be a value but too short to count as a flag.
  EXPECT_EQ(SpawnAxes::scan(W{"--model", "-"})->model, std::optional<std::string>("-"));
  auto twice = SpawnAxes::scan(W{"--model", "a", "--model", "b"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "jiv-agents spawn: the argument '--model <MODEL>' cannot be used multiple times");
}

TEST(RefusalLine, OneLineWithoutTheErrorWord) {
  // Covers a doubled prefix and a carriage return before the line break.
  EXPECT_EQ(refusal_line(ParseError{"error: error: bad thing\r\n\nUsage: x\n"}, "jiv-agents restart"),
            "jiv-agents restart: bad thing");
  EXPECT_EQ(refusal_line(ParseError{""}, "p"), "p: invalid arguments");
}

TEST(Scratch, SubcommandsAndTypedOptions) {
  auto none = ScratchArgs::try_parse_from(W{});
  ASSERT_FALSE(none);
  EXPECT_EQ(refusal_line(none.error(), "jiv-agents scratch"),
            "jiv-agents scratch: a subcommand is required but one was not provided");
  auto unknown = ScratchArgs::try_parse_from(W{"mop"});
  EXPECT_EQ(refusal_line(unknown.error(), "s"), "s: the subcommand 'mop' wasn't recognized");
  // Both values get past the word parser; the conversion to an unsigned number refuses them.
  EXPECT_FALSE(ScratchArgs::try_parse_from(W{"sweep", "--threshold", "-3"}));
  EXPECT_FALSE(ScratchArgs::try_parse_from(W{"sweep", "--threshold", "lots"}));
  auto sweep = ScratchArgs::try_parse_from(W{"sweep", "--since-days", "-2", "-J"});
  ASSERT_OK(sweep);
  // A dash followed by a digit is read as a value, and this field is signed.
  EXPECT_EQ(sweep->sweep.since_days, std::optional<int64_t>(-2));
  EXPECT_FALSE(sweep->sweep.threshold);
  EXPECT_TRUE(sweep->sweep.json.json);
  auto report = ScratchArgs::try_parse_from(W{"report", "--json"});
  ASSERT_OK(report);
  EXPECT_EQ(report->cmd, ScratchArgs::Cmd::report);
  EXPECT_TRUE(report->report.json.json);
}

TEST(ReviewSummary, Fields) {
  auto a = ReviewSummaryArgs::try_parse_from(W{"--branch", "b", "--head", "abc1234", "--evidence"});
  ASSERT_OK(a);
  EXPECT_EQ(a->branch, std::optional<std::string>("b"));
  EXPECT_TRUE(a->evidence);
  EXPECT_FALSE(a->declared_round);
  EXPECT_FALSE(ReviewSummaryArgs::try_parse_from(W{"--bogus"}));
}

}  // namespace
}  // namespace jiv::cli_args
