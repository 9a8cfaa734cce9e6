// The canonical, coerced and display texts of values, and the since reader.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/time_text/testing/fixed_clock.h"
#include "evals/evals_macro/values.h"

namespace jiv::evals_macro {
namespace {

using namespace std::chrono_literals;

Json parsed(const char* text) { return Json::parse(text); }

// The expected texts are compared byte for byte, so key order, number form and escapes are all
// pinned.
TEST(MacroValues, CanonicalJson) {
  struct Case {
    Json value;
    const char* canonical;
  } cases[] = {
      {parsed(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null},"":true})"), R"({"":true,"a":{"B":null,"z":[{"x":2,"y":1}]},"b":1})"},
      // keys by bytes: upper case before lower case, a prefix first, non-ASCII last
      {parsed(R"({"é":1,"ab":2,"a":3,"Z":4})"), R"({"Z":4,"a":3,"ab":2,"é":1})"},
      {parsed("[-5, 0, 18446744073709551615, -9223372036854775808]"), "[-5,0,18446744073709551615,-9223372036854775808]"},
      {parsed("[1.5, 2.0, -0.5, 0.1, 1e20, 1.5e-7, 0.00001, 1e15, 1e16, 123456.789]"),
       "[1.5,2.0,-0.5,0.1,1e20,1.5e-7,0.00001,1000000000000000.0,1e16,123456.789]"},
      {Json("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é"), "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\""},
      // keys are written as strings are
      {Json{{"a\x01\"", 1}}, "{\"a\\u0001\\\"\":1}"},
      {parsed("{}"), "{}"},
      {parsed("[]"), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.canonical) << c.canonical;
  // The same members in another order, at both depths, must meet in one text. This is what lets
  // two journals be compared by canonical text.
  EXPECT_EQ(canonical_json(parsed(R"({"a":1,"b":{"d":2,"c":3}})")), canonical_json(parsed(R"({"b":{"c":3,"d":2},"a":1})")));
}

// Each value goes through both functions because they part on three kinds: null is none or "-",
// booleans are "True" or "true", and "" is none or stays empty.
TEST(MacroValues, CoercedAndDisplayTexts) {
  struct Case {
    Json value;
    std::optional<std::string> coerced;
    std::string shown;
  } cases[] = {
      {Json(), std::nullopt, "-"},
      {Json(true), "True", "true"},
      {Json(false), "False", "false"},
      {Json(""), std::nullopt, ""},
      {Json("fail x"), "fail x", "fail x"},
      {Json(3), "3", "3"},
      {Json(2.5), "2.5", "2.5"},
      {Json(1e20), "1e20", "1e20"},
      // reading order, not canonical; strings inside keep their quotes
      {parsed(R"({"b":[1,"é"],"a":null})"), R"({"b":[1,"é"],"a":null})", R"({"b":[1,"é"],"a":null})"},
      {parsed(R"([true,""])"), R"([true,""])", R"([true,""])"},
  };
  for (const auto& c : cases) {
    // The trace names the value, as the expected texts alone would not tell a failing case apart.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(coerce_str(c.value), c.coerced);
    EXPECT_EQ(display_value(c.value), c.shown);
  }
  EXPECT_EQ(display_member(parsed(R"({"a":null,"b":""})"), "a"), "-");
  // An empty string is shown empty, unlike the null above and the missing member below, which both
  // give "-".
  EXPECT_EQ(display_member(parsed(R"({"a":null,"b":""})"), "b"), "");
  EXPECT_EQ(display_member(parsed(R"({"a":1})"), "c"), "-");
  EXPECT_EQ(display_member(parsed("[1]"), "a"), "-");
}

TEST(MacroValues, SinceDurationsAndInstants) {
  // The odd microseconds show that a span is taken from the full instant: "12h" back from
  // 12:00:00.345678 is 00:00:00.345678, not midnight.
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h + 345678us;
  // The clock stands still for the whole test. With a running one the expected instants could not
  // be written as exact differences from at.
  time_text::testing::FixedClock clock(now);
  const Instant at{now};
  struct Case {
    const char* text;
    Instant expected;
  } cases[] = {
      {"7d", at - 7 * 24h},
      {" 7D\t", at - 7 * 24h},
      {"\u00a07d\u2003", at - 7 * 24h},  // Unicode white space
      {"12h", at - 12h},
      {"90m", at - 90min},
      {"30s", at - 30s},
      {"5S", at - 5s},
      {"0d", at},
      {"00012h", at - 12h},
      // digits beyond a signed 64-bit count are none
      {"99999999999999999999d", at},
      {"9223372036854775808s", at},
      // the farthest the clock reaches back, in whole days
      {"106751991d", at - std::chrono::days{106751991}},
      {"2024-05-01T00:00:00Z", Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}}},
      {"2024-05-01", Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}}},
      {"2024-05-01T10:00:00+02:00", Instant{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 8h}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_since(c.text);
    // Stops before the dereference below, which needs a value. It also ends the test, so the cases
    // after a failing one are not run.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// The refusals take different ways through parse_since. "7 d", "7w" and "+7d" are no durations and
// then fail as ISO 8601. 9223372036854776s is one second past kMaxSinceSeconds, and
// 999999999999999d is past its limit of 106751991167 days. 106800000d is within that limit but
// starts before the clock's earliest instant.
TEST(MacroValues, SinceRefusals) {
  time_text::testing::FixedClock clock(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1});
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"7 d", R"("7 d")"},
      {"d", R"("d")"},
      {"7w", R"("7w")"},
      {"-7d", R"("-7d")"},
      {"+7d", R"("+7d")"},
      {"", R"("")"},
      {"say \"when\"\\\n", R"("say \"when\"\\\n")"},
      // the span limit, and a start before the clock's earliest instant
      {"9223372036854776s", R"("9223372036854776s")"},
      {"999999999999999d", R"("999999999999999d")"},
      {"106800000d", R"("106800000d")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_since(c.text);
    // error() may be read only when there is no value, hence the hard stop.
    ASSERT_FALSE(got.has_value());
    // The quoted text is the argument unchanged, with quotes, backslashes and line ends escaped so
    // that the message stays on one line.
    EXPECT_EQ(got.error(), std::string("--since must be ISO-8601 or a duration such as 7d: ") + c.quoted);
  }
}

}  // namespace
}  // namespace jiv::evals_macro
