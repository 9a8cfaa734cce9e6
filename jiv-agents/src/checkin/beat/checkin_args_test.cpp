// The verb's flags, the team level from the registry, the queue ids a --queue
// names and the refusal-rate trend mark.
#include "checkin/beat/checkin_args.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "registry/row/registry_doc.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;

// A refused parse is recorded as a failure here, and a default VerbOptions comes back so that the
// caller's checks still run instead of std::get throwing.
VerbOptions parsed(std::vector<std::string> args) {
  auto r = parse_verb_args(args);
  EXPECT_TRUE(std::holds_alternative<VerbOptions>(r));
  return std::holds_alternative<VerbOptions>(r) ? std::get<VerbOptions>(r) : VerbOptions{};
}

TEST(CheckinArgs, FlagsTakeTheirValueAndRepeatsReplaceExceptEventsPaths) {
  // Two value flags are followed by text that looks like a flag: the second --events-path swallows
  // "--json" and --change swallows "--no-emit". The json and emit checks below rest on those two
  // not being seen as flags.
  const VerbOptions o = parsed({"--scope", "a", "--scope", "b", "--events-path", "E1", "--events-path", "--json",
                                "--graph", "G", "--handoffs-dir", "H", "--faqs-dir", "F", "--board-state", "B",
                                "--emit-path", "P", "--cwd", "/proj", "--change", "--no-emit", "--name", "Bo",
                                "--theme", "t", "--keep-name-from", "p1", "--queue", "1,2", "--level", "+2"});
  EXPECT_EQ(o.ctx.scope, "b");
  // Both paths stay, in the order given, while the second --scope replaced the first.
  EXPECT_EQ(o.ctx.events_paths, (std::vector<fs::path>{"E1", "--json"}));
  EXPECT_EQ(o.ctx.graph, "G");
  EXPECT_EQ(o.ctx.handoffs_dir, "H");
  EXPECT_EQ(o.ctx.faqs_dir, fs::path("F"));
  EXPECT_EQ(o.ctx.board_state, fs::path("B"));
  EXPECT_EQ(o.ctx.emit_path, fs::path("P"));
  EXPECT_EQ(o.ctx.cwd, "/proj");
  EXPECT_EQ(o.change, "--no-emit");  // a value flag takes the next argument whatever it is
  EXPECT_TRUE(o.ctx.emit);
  EXPECT_FALSE(o.json);
  EXPECT_EQ(o.name, "Bo");
  EXPECT_EQ(o.theme, "t");
  EXPECT_EQ(o.keep_name_from, "p1");
  EXPECT_EQ(o.queue, "1,2");
  EXPECT_EQ(o.ctx.level, 2);

  // Here the same two words stand where a flag is expected, so they switch emit off and json on.
  const VerbOptions flags = parsed({"--no-emit", "--json"});
  EXPECT_FALSE(flags.ctx.emit);
  EXPECT_TRUE(flags.json);
  EXPECT_FALSE(flags.ctx.cwd.empty());  // the process's directory without --cwd
}

TEST(CheckinArgs, LevelTakesOnlyASignedDecimalInRange) {
  struct Case {
    const char* text;
    // A nullopt means the parse succeeded and left the level unset: parsed() fails the test on an
    // UnknownFlag, so bad level text must not be reported as one. The largest int64 is accepted,
    // and one more gives no level rather than a wrapped number.
    std::optional<std::int64_t> level;
  } cases[] = {{"1", 1},           {"-3", -3}, {"+0", 0}, {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt}, {"x", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt},
               {"1.5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parsed({"--level", c.text}).ctx.level, c.level) << c.text;
}

TEST(CheckinArgs, AnUnknownFlagOrAValueFlagWithoutValueIsUnknown) {
  // The argument to be reported stands last in each list, which lets args.back() serve as the
  // expected flag. For a value flag at the end, such as --scope, the flag itself is reported.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--scope", "a", "--bogus"}, {"--graph", "G", "--scope"}, {"positional"}, {"--events-path"}}) {
    auto r = parse_verb_args(args);
    // ASSERT leaves the test here, since std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<UnknownFlag>(r)) << args.back();
    EXPECT_EQ(std::get<UnknownFlag>(r).flag, args.back());
  }
}

TEST(CheckinArgs, RegistryLevelIsTheFirstRowOverTheCanonicalScope) {
  state::Registry reg;
  auto row = [](std::optional<std::string> scope, std::optional<std::uint32_t> level) {
    state::RegistryEntry r;
    r.role_scope = std::move(scope);
    r.role_level = level;
    r.status = state::AgentStatus::Failed;  // any status counts
    return r;
  };
  // The first row matches the scope but has no level, and the second has a level but no scope, so
  // both are passed over. " b ,a,a " becomes "a,b" once trimmed, sorted and freed of repeats, so
  // its 2 wins over the 3 of the later, exact "a,b".
  reg.agents = {row("b, a", std::nullopt), row(std::nullopt, 7), row(" b ,a,a ", 2), row("a,b", 3), row("c", 1)};
  EXPECT_EQ(registry_level(reg, "a,b"), 2);
  EXPECT_EQ(registry_level(reg, "c"), 1);
  EXPECT_EQ(registry_level(reg, "b,a"), std::nullopt);  // the scope text is compared as given
  EXPECT_EQ(registry_level(reg, "d"), std::nullopt);
}

TEST(CheckinArgs, QueuePiecesFindTheirRowsBySpellingDashesOrSuffix) {
  // The order matters: "ab-42" stands before "ab42", so the piece "ab42" resolves to "ab-42"
  // although a later row spells it exactly. The row without an id must be passed over without an
  // error.
  const std::vector<Json> rows = {Json{{"id", "ab-42"}}, Json{{"title", "no id"}}, Json{{"id", "ab42"}},
                                  Json{{"id", "ab-7"}}, Json{{"id", "x-9z"}}};
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> ids;  // empty with a miss
    // Empty when every piece resolves; otherwise the first piece that finds no row. For 42, nope,
    // 9 that is "nope", and the id already found for 42 is not returned.
    std::string miss;
  } cases[] = {
      {{"42", "ab-7"}, {"ab-42", "ab-7"}, ""},
      {{"ab-42"}, {"ab-42"}, ""},
      {{"a-b42"}, {"ab-42"}, ""},  // equal once the dashes are gone: the first such row
      {{"ab42"}, {"ab-42"}, ""},
      {{"7"}, {"ab-7"}, ""},
      {{"9"}, {}, "9"},
      {{"b-42"}, {}, "b-42"},  // "ab-42" ends in it, but not after a "-"
      {{"42", "nope", "9"}, {}, "nope"},
  };
  for (const auto& c : cases) {
    auto r = resolve_queue_ids(c.pieces, rows);
    if (!c.miss.empty()) {
      ASSERT_FALSE(r) << c.pieces.front();
      EXPECT_EQ(r.error(), c.miss);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.ids) << c.pieces.front();
  }
}

TEST(CheckinArgs, RefusalTrendRisesOnlyOverThreeStrictlyRisingComparableBeats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json rate;
    Json discounted;
    std::optional<refusal_trend::Prior> newer, older;
    // Rising needs rate > newer > older, as in 0.3 > 0.2 > 0.1. Unmeasured marks a numeric rate
    // whose comparison lacks a prior or meets a discounted beat. A NaN prior, a rate held as text
    // and a null rate set neither mark.
    bool rising, unmeasured;
  } cases[] = {
      {0.3, false, refusal_trend::Prior{0.2, false}, refusal_trend::Prior{0.1, false}, true, false},
      {3, Json(), refusal_trend::Prior{2, false}, refusal_trend::Prior{1, false}, true, false},  // an integer rate is a number
      {0.3, true, refusal_trend::Prior{0.2, false}, refusal_trend::Prior{0.1, false}, false, true},
      {0.3, false, refusal_trend::Prior{0.2, true}, refusal_trend::Prior{0.1, false}, false, true},
      {0.3, false, refusal_trend::Prior{0.2, false}, std::nullopt, false, true},
      {0.3, false, std::nullopt, refusal_trend::Prior{0.1, false}, false, true},
      {0.2, false, refusal_trend::Prior{0.2, false}, refusal_trend::Prior{0.1, false}, false, false},
      {0.3, false, refusal_trend::Prior{nan, false}, refusal_trend::Prior{0.1, false}, false, false},
      {"0.3", false, refusal_trend::Prior{0.2, false}, refusal_trend::Prior{0.1, false}, false, false},
      {Json(), false, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Json data = {{"refusal_rate", c.rate}};
    // A null in the table leaves the key out, which shows that a missing load_discounted counts as
    // not discounted.
    if (!c.discounted.is_null()) data["load_discounted"] = c.discounted;
    mark_refusal_rate_trend(data, c.newer, c.older);
    // Both marks must be written even when false: operator[] puts a null in place of a missing
    // key, and null does not equal false.
    EXPECT_EQ(data["refusal_rate_rising"], c.rising) << c.rate.dump();
    EXPECT_EQ(data["refusal_rate_trend_unmeasured"], c.unmeasured) << c.rate.dump();
  }
}

}  // namespace
}  // namespace jiv::lead_checkin
