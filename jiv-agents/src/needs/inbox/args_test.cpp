/*
 * Tests the argument parser from both sides, the exact error texts and the parsed values, and then
 * the default paths derived from the agents home. The `parse` helper lets each case be written as
 * a braced list of words. The value tests cover the joined and spaced spellings, repeated options
 * and the defaults left by an empty command line.
 */
#include "needs/inbox/args.h"

#include <gtest/gtest.h>

#include "home/paths/paths.h"

namespace jiv::needs {
namespace {

// Takes the words by value so that they outlive the span `parse_args` reads; the strings in the
// result are copies and do not depend on them.
Result<NeedsArgs, std::string> parse(std::vector<std::string> words) { return parse_args(words); }

TEST(NeedsArgs, RefusesWithTheTextOfEachError) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  };
  // `-J=1` has a single dash and `--=x` has no name before the sign, so both stay one word and are
  // unknown. 4294967296 is one more than a 32-bit option number can hold, and `2x` must not be
  // read as 2. In the last case `bar` would be an unknown flag, but the zero before it is reported
  // first.
  const Case cases[] = {
      {{"foo"}, "unknown needs flag: foo"},
      {{"--json", "-J=1"}, "unknown needs flag: -J=1"},
      {{"--=x"}, "unknown needs flag: --=x"},
      {{"--words"}, "--words needs the answer text"},
      {{"--sink"}, "--sink needs a sink name"},
      {{"--answer"}, "--answer needs an item id"},
      {{"--events"}, "--events needs a path"},
      {{"--ledger"}, "--ledger needs a path"},
      {{"--archive"}, "--archive needs an item id"},
      {{"--option", "0"}, "--option needs a positive option number"},
      {{"--option", "-1"}, "--option needs a positive option number"},
      {{"--option", "4294967296"}, "--option needs a positive option number"},
      {{"--option", "2x"}, "--option needs a positive option number"},
      {{"--option"}, "--option needs a positive option number"},
      {{"--since-epoch", ""}, "--since-epoch needs a non-negative integer"},
      {{"--since-epoch", "-5"}, "--since-epoch needs a non-negative integer"},
      {{"--fires-floor", "x"}, "--fires-floor needs a non-negative integer"},
      {{"--fires-floor"}, "--fires-floor needs a non-negative integer"},
      // The first error stops the parse.
      {{"--option", "0", "bar"}, "--option needs a positive option number"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.words);
    ASSERT_FALSE(got) << c.words[0];
    EXPECT_EQ(got.error(), c.error) << c.words[0];
  }
}

TEST(NeedsArgs, EqualsFormParsesLikeTheSpacedForm) {
  // `--words=` must give a present but empty text, just as a separate empty argument does;
  // `run_answer` counts the option as given whenever it is present.
  auto joined = parse({"--sink=mux", "--answer=x1", "--option=2", "--words="});
  auto spaced = parse({"--sink", "mux", "--answer", "x1", "--option", "2", "--words", ""});
  ASSERT_TRUE(joined);
  ASSERT_TRUE(spaced);
  for (const auto* a : {&*joined, &*spaced}) {
    EXPECT_EQ(a->sink, "mux");
    EXPECT_EQ(a->answer, "x1");
    EXPECT_EQ(a->option, 2u);
    EXPECT_EQ(a->words, "");
  }
}

TEST(NeedsArgs, ValuesFlagsAndRepeats) {
  // The first `--json` is taken as the answer's value, so `json` becomes true only through the
  // later `-J`. The two sinks show that the last one wins, whereas both archives and both event
  // paths are kept in order.
  auto a = parse({"--answer", "--json", "--option", "+3", "--since-epoch", "+5", "--archive", "a", "--events",
                  "e1", "--archive", "b", "--events", "e2", "--sink", "one", "--sink", "two", "--items",
                  "--items", "-J", "--done", "--delegate", "--clear-settled", "--ledger", "l.json",
                  "--fires-floor", "0"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->answer, "--json");  // a value may itself begin with "--"
  EXPECT_EQ(a->option, 3u);
  EXPECT_EQ(a->since_epoch, 5u);
  EXPECT_EQ(a->archive, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->events, (std::vector<std::filesystem::path>{"e1", "e2"}));
  EXPECT_EQ(a->sink, "two");
  EXPECT_EQ(a->ledger, std::filesystem::path("l.json"));
  EXPECT_EQ(a->fires_floor, 0u);
  EXPECT_TRUE(a->items && a->json && a->done && a->delegate && a->clear_settled);

  auto d = parse({});
  ASSERT_TRUE(d);
  // The floor is 2 when the option is absent; the explicit 0 above shows that zero is a real value
  // and does not fall back to the default.
  EXPECT_EQ(d->fires_floor, 2u);
  EXPECT_FALSE(d->json || d->items || d->since_epoch || d->answer || d->option || d->ledger);
  EXPECT_TRUE(d->archive.empty() && d->events.empty());
}

TEST(NeedsArgs, TheStateRootIsAboveTheHomeElseTheRelativeJivDirectory) {
  EXPECT_EQ(state_root(paths::AgentsHome::at("/t/state/agents")), std::filesystem::path("/t/state"));
  EXPECT_EQ(state_root(paths::AgentsHome::at("agents")), std::filesystem::path(".jiv"));
  EXPECT_EQ(state_root(paths::AgentsHome::at("/")), std::filesystem::path(".jiv"));
  // A home without a parent makes the state root relative, so the second and third journals and
  // the ledger are relative too, even though the working directory is absolute.
  auto sources = default_sources(paths::AgentsHome::at("agents"), "/nowhere/repo");
  ASSERT_EQ(sources.journals.size(), 3u);
  EXPECT_EQ(sources.journals[1], std::filesystem::path(".jiv/events.jsonl"));
  EXPECT_EQ(sources.journals[2], std::filesystem::path(".jiv/questions.jsonl"));
  EXPECT_EQ(sources.ledger, std::filesystem::path(".jiv/ledger.json"));
}

}  // namespace
}  // namespace jiv::needs
