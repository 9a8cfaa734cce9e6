/*
 * Tests the board helpers: date filters, board facts, their JSON forms and the effective verb
 * answer. The filter tests follow the data inwards, from request parameters to a filter or an
 * error line, from one cutoff text to milliseconds, and from a parsed filter to the rows it keeps
 * and their order. The filter and board tests pass the present in as a number, so their expected
 * values stay fixed.
 */
#include "backlog/ready/board.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::backlog_ready {
namespace {

using json_text::Json;
using V = std::vector<std::string>;

// A fixed present in milliseconds. "7d" before it is 1'000'000'000'000 - 7 * 86'400'000 =
// 999'395'200'000, the cutoff expected below.
constexpr std::int64_t kNow = 1'000'000'000'000;
// The tail expected on each filter error in FromParams. A flag added to the parser's accepted list
// has to be added here too.
const std::string kAccepted =
    "; accepted: --created-before, --created-after, --touched-before, --touched-after <Nd|YYYY-MM-DD[THH:MM:SSZ]>, "
    "--sort created|touched";

// An absent or empty `filter_args` is a filter without cutoffs, but a null one is an error. A flag
// in its two-word form takes the next argument whatever it looks like, so "--created-after --sort"
// fails on the date "--sort" and not on a missing value. When a flag is repeated the last one
// wins: 2025-01-01 replaces 2024-01-01. Sort names are case-sensitive.
TEST(DateFilter, FromParams) {
  struct Case {
    const char* name;
    Json params;
    std::optional<std::string> error;  ///< the message inside "ready filter: …; accepted: …"
    std::optional<std::int64_t> created_after;
  };
  const std::vector<Case> cases = {
      {"absent", Json::object(), std::nullopt, std::nullopt},
      {"empty", Json{{"filter_args", Json::array()}}, std::nullopt, std::nullopt},
      {"null", Json{{"filter_args", nullptr}}, "filter_args must be an array of strings", std::nullopt},
      {"a string", Json{{"filter_args", "--sort=created"}}, "filter_args must be an array of strings", std::nullopt},
      {"with a number", Json{{"filter_args", Json::array({"--sort", 3})}}, "filter_args must be an array of strings",
       std::nullopt},
      {"= form", Json{{"filter_args", Json::array({"--created-after=7d"})}}, std::nullopt, 999'395'200'000},
      {"two words", Json{{"filter_args", Json::array({"--created-after", "7d"})}}, std::nullopt, 999'395'200'000},
      {"missing value", Json{{"filter_args", Json::array({"--created-after"})}}, "--created-after needs a value",
       std::nullopt},
      {"--sort taken as a date", Json{{"filter_args", Json::array({"--created-after", "--sort", "created"})}},
       "invalid date \"--sort\"", std::nullopt},
      {"unknown by name", Json{{"filter_args", Json::array({"--since=3d"})}}, "unknown flag --since", std::nullopt},
      {"invalid sort", Json{{"filter_args", Json::array({"--sort=Created"})}}, "invalid sort \"Created\"", std::nullopt},
      {"empty sort", Json{{"filter_args", Json::array({"--sort="})}}, "invalid sort \"\"", std::nullopt},
      {"repeated flag", Json{{"filter_args", Json::array({"--created-after=2024-01-01", "--created-after", "2025-01-01"})}},
       std::nullopt, 1'735'689'600'000},
  };
  for (const auto& c : cases) {
    auto f = date_filter_from_params(c.params, kNow);
    if (c.error) {
      ASSERT_FALSE(f) << c.name;
      // The whole line is compared, so the prefix and the accepted list are part of what callers
      // see.
      EXPECT_EQ(f.error(), "ready filter: " + *c.error + kAccepted) << c.name;
    } else {
      ASSERT_TRUE(f) << c.name << ": " << f.error();
      EXPECT_EQ(f->created_after, c.created_after) << c.name;
    }
  }
}

// A day count is digits followed by "d", with no sign or fraction. Overflow has to be caught in
// two places, the product and the subtraction. The last check isolates the second: 106751991167 *
// 86'400'000 = 9'223'372'036'828'800'000 still fits in 64 bits, but taking it from INT64_MIN + 1
// does not.
TEST(DateFilter, Cutoffs) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> ms;
  };
  for (const auto& c : std::vector<Case>{
           {"0d", kNow},
           {"1d", kNow - 86'400'000},
           {"d", std::nullopt},
           {"-1d", std::nullopt},
           {"+1d", std::nullopt},
           {"", std::nullopt},
           {"1.5d", std::nullopt},
           {"99999999999999999d", std::nullopt},    // the product overflows
           {"9223372036854775807d", std::nullopt},  // the count fits, the product does not
           {"2024-01-01", 1'704'067'200'000},
           {"2024-01-01T00:00:01Z", 1'704'067'201'000},
           {"yesterday", std::nullopt},
       }) {
    auto got = parse_filter_cutoff(c.value, kNow);
    if (c.ms) {
      ASSERT_TRUE(got) << c.value << ": " << got.error();
      EXPECT_EQ(*got, *c.ms) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      // The bare message, without the "ready filter: " prefix and the accepted list that the
      // request path puts around it.
      EXPECT_EQ(got.error(), "invalid date \"" + c.value + "\"");
    }
  }
  // Near the bottom of the clock a day count cannot wrap around.
  EXPECT_FALSE(parse_filter_cutoff("106751991167d", INT64_MIN + 1));
}

// One row for each situation: both times, creation only, no time at all, and a touch time that
// cannot be read.
std::vector<Json> rows() {
  return {Json{{"id", "a"}, {"created_at", "2024-01-03"}, {"touched_at", "2024-01-05"}},
          Json{{"id", "b"}, {"created_at", "2024-01-01"}},
          Json{{"id", "c"}},
          Json{{"id", "d"}, {"created_at", "2024-01-02"}, {"touched_at", "garbled"}}};
}

// Keeps the row order, so one comparison checks both which rows stay and how they are sorted.
V ids(const std::vector<Json>& rs) {
  V out;
  for (const auto& r : rs) out.push_back(r["id"].get<std::string>());
  return out;
}

// Each call filters a fresh set of rows, because apply changes the vector in place.
TEST(DateFilter, Apply) {
  auto filtered = [](std::vector<std::string> args) {
    auto f = parse_date_filter(args, kNow);
    EXPECT_TRUE(f) << f.error();
    auto rs = rows();
    f->apply(rs);
    return ids(rs);
  };
  // Without cutoffs even the timeless row "c" stays; once a cutoff is set it is dropped.
  EXPECT_EQ(filtered({}), (V{"a", "b", "c", "d"}));
  // The cutoff edges: created exactly at created-after stays, exactly at created-before goes.
  EXPECT_EQ(filtered({"--created-after=2024-01-02"}), (V{"a", "d"}));
  EXPECT_EQ(filtered({"--created-before=2024-01-02"}), (V{"b"}));
  // A touch cutoff judges an untouched row (or an unreadable touch) by its creation; no time at all fails.
  EXPECT_EQ(filtered({"--touched-before=2024-01-04"}), (V{"b", "d"}));
  // "d" is judged by its creation on 2024-01-02, which equals the cutoff and so stays; "b",
  // created a day earlier, goes.
  EXPECT_EQ(filtered({"--touched-after=2024-01-02"}), (V{"a", "d"}));
  // Sorting by touch: oldest first, timeless rows last in their order.
  EXPECT_EQ(filtered({"--sort=touched"}), (V{"b", "d", "a", "c"}));
  // By creation the order is b (1st), d (2nd), a (3rd), and "c" without a time still comes last.
  EXPECT_EQ(filtered({"--sort", "created"}), (V{"b", "d", "a", "c"}));
  // "0d" is now: a row touched at or after now goes.
  auto f = parse_date_filter({"--touched-before=0d"}, 1'704'067'200'000);
  ASSERT_TRUE(f);
  // The present here is 2024-01-01T00:00:00Z. Neither row was touched, so creation counts: "x"
  // lies exactly on the cutoff and goes, "y" is a day older and stays.
  std::vector<Json> at_now = {Json{{"id", "x"}, {"created_at", "2024-01-01"}},
                              Json{{"id", "y"}, {"created_at", "2023-12-31"}}};
  f->apply(at_now);
  EXPECT_EQ(ids(at_now), (V{"y"}));
}

// Entries that are not objects or have no string id are skipped without failing the rest. The epic
// counts as underway through its child in progress, although the claimed set is empty.
TEST(BoardFacts, OrderUnderwayAndRaisedPriorities) {
  const std::vector<Json> rs = {
      Json{{"id", "ep"}, {"type", "epic"}, {"status", "in_progress"}, {"priority", "p0"}},
      Json{{"id", "t1"}, {"type", "task"}, {"status", "in_progress"}, {"parent", "ep"}, {"priority", "P1"}},
      Json{{"id", "t2"}, {"type", "task"}, {"status", "done"}, {"priority", "p3"}},
      Json("not a row"),
      Json{{"id", 4}},
  };
  auto facts = board_facts(rs, {}, kNow);
  // Compared as a set, so this checks which nodes are listed and not their order.
  std::set<std::string> listed(facts.ids.begin(), facts.ids.end());
  EXPECT_EQ(listed, (std::set<std::string>{"ep", "t1", "t2"}));  // ready or not
  EXPECT_EQ(facts.underway, (std::set<std::string>{"ep"}));
  // "P1" is read as the default "p2" and raised to its epic's p0.
  EXPECT_EQ(facts.effective_priority, (std::map<std::string, std::string>{{"t1", "p0"}}));
  auto json = board_facts_json(facts);
  V keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // The keys must come out in the order they were inserted; sorted keys would put
  // "effective_priority" first.
  EXPECT_EQ(keys, (V{"ids", "underway", "effective_priority"}));
  EXPECT_EQ(drop_json(Drop{"n", "stage", "why"}).dump(), R"({"id":"n","filter":"stage","reason":"why"})");
}

// The verb depends on the entry's difficulty and on `blueprint_floor`. Medium is below the default
// floor "high" and gives /target, while the floor "low" turns the same entry into /blueprint.
TEST(ServeEffectiveVerb, Answers) {
  // Missing, not an array and empty all give the same error, since none of them has a first entry.
  for (const Json& p : {Json::object(), Json{{"entries", "x"}}, Json{{"entries", Json::array()}}}) {
    auto a = serve_effective_verb(p);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "effective_verb needs entries[0]");
  }
  auto high = serve_effective_verb(Json{{"entries", Json::array({Json{{"id", "n"}, {"difficulty", "medium"}}})}});
  ASSERT_TRUE(high);
  EXPECT_EQ((*high)["verb"], "/target");  // no floor given: "high"
  auto low = serve_effective_verb(
      Json{{"entries", Json::array({Json{{"id", "n"}, {"difficulty", "medium"}}})}, {"blueprint_floor", "low"}});
  ASSERT_TRUE(low);
  // The raw string needs its own delimiter x because the note ends in a parenthesis and a quote,
  // which would close a plain raw string early.
  EXPECT_EQ(low->dump(), R"x({"verb":"/blueprint","note":"verb=lifecycle(intake difficulty=medium -> /blueprint)"})x");
  // An entry with its own `dispatch_verb` and no difficulty is a successful answer whose verb is
  // null, unlike the entry below with neither, which is an error.
  auto none = serve_effective_verb(Json{{"entries", Json::array({Json{{"id", "n"}, {"dispatch_verb", "/review"}}})}});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["verb"].is_null());
  auto bad = serve_effective_verb(Json{{"entries", Json::array({Json{{"id", "n"}}})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("answers no lifecycle rung"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog_ready
