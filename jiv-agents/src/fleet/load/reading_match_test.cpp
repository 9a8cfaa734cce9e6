#include "fleet/load/internal/reading_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {
namespace {

// The regex's groups of its leftmost match, or none.
std::optional<internal::ReadingGroups> regex_groups(std::string_view text) {
  auto found = reading_re().find(text);
  if (!found || !*found) return std::nullopt;
  internal::ReadingGroups g;
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = (*found)->group(i + 1).value_or("<unset>");
  return g;
}

std::string shown(const std::optional<internal::ReadingGroups>& g) {
  if (!g) return "no match";
  std::string out;
  for (const auto& part : *g) out += "[" + std::string(part) + "]";
  return out;
}

constexpr const char* kOk = "machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes";

// The hand read and the regex agree on every ASCII text, at the edges where a
// hand read would most easily part from the regex's backtracking.
TEST(FleetReadingMatch, AgreesWithTheRegex) {
  struct Case {
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases{
      {kOk, true},
      {"machine 91.5% crosses band 80% (7.3 of 8 cores) -> hot; load_15m 6.25, 4 runnable of 310 processes", true},
      {"machine 1% of band 2% (3 of 4 cores) -> ok; load_15m unavailable, None runnable of None processes", true},
      {std::string("prefix; ") + kOk + " and more", true},
      {std::string(kOk) + "es", true},
      {"machine machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", true},
      // The first start fails late; the second one holds the match.
      {std::string("machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 process; ") + kOk,
       true},
      {"machine 007% of band 80.00% (1.0 of 8 cores) -> A_9z; load_15m 0.0, 0 runnable of 0 processes", true},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, None runnable of 4 processes", true},
      {"machine 12.% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine .5% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 1.2.3% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 12% ofcrosses band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 12% near band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> o-k; load_15m 2.5, 3 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5.1, 3 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3.0 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m Unavailable, 3 runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, none runnable of 400 processes", false},
      {"machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processe", false},
      {"machine 12%  of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {"Machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", false},
      {std::string("machine 12% of band 80% (1.0 of 8 cores) -> ok;\0load_15m 2.5, 3 runnable of 400 processes", 91),
       false},
      {std::string("x\0", 2) + kOk, true},
      {"machine ", false},
      {"machine 12", false},
      {"", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(internal::all_ascii(c.text)) << c.text;
    const auto mine = internal::match_reading_ascii(c.text);
    EXPECT_EQ(shown(mine), shown(regex_groups(c.text))) << c.text;
    EXPECT_EQ(mine.has_value(), c.matches) << c.text;
  }
  // Each cut of a match short of its last byte matches nothing, by either read.
  const std::string ok = kOk;
  for (std::size_t n = 0; n < ok.size(); ++n) {
    const std::string cut = ok.substr(0, n);
    EXPECT_EQ(shown(internal::match_reading_ascii(cut)), shown(regex_groups(cut))) << cut;
    EXPECT_FALSE(internal::match_reading_ascii(cut)) << cut;
  }
}

// Past ASCII the regex reads the detail: its word class takes in letters of any
// script, its digit class digits of any script, and bad UTF-8 matches nothing.
TEST(FleetReadingMatch, NonAsciiDetailsAreReadByTheRegex) {
  const auto word = parse_reading(
      "machine 12% of band 80% (1.0 of 8 cores) -> \xc3\xb6k; load_15m 2.5, 3 runnable of 400 processes", "T", 0);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->verdict, "\xc3\xb6k");
  EXPECT_EQ(word->load_15m, 2.5);
  // An Arabic-Indic three matches the digit class but reads as no number.
  EXPECT_FALSE(parse_reading(
      "machine \xd9\xa3% of band 80% (1.0 of 8 cores) -> ok; load_15m 2.5, 3 runnable of 400 processes", "T", 0));
  const auto load = parse_reading(
      "machine 12% of band 80% (1.0 of 8 cores) -> ok; load_15m \xd9\xa3, 3 runnable of 400 processes", "T", 0);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->load_15m, std::nullopt);
  EXPECT_FALSE(parse_reading(std::string(kOk) + " \xff", "T", 0));
  const auto tail = parse_reading(std::string(kOk) + " \xc3\xb6", "T", 0);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->processes, 400.0);
  EXPECT_FALSE(internal::all_ascii("\xc3\xb6"));
  EXPECT_TRUE(internal::all_ascii(kOk));
}

}  // namespace
}  // namespace jiv::fleet_load
