/*
 * Runs a table of texts through `line_stamp` and, beside it, through the full parse and the
 * seconds form, and requires the same presence, text and milliseconds from both. The table also
 * spells out the expected text, so an error shared by both routes would still show.
 */
#include "fleet/load/internal/line_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_text/time_text.h"

namespace jiv::fleet_load::internal {
namespace {

// The stamp of any time is the one its parse and the seconds form give, the
// writers' own form read straight or not.
TEST(FleetLineStamp, MatchesTheParseAndTheSecondsForm) {
  struct Case {
    std::string text, want;  ///< want: the kept form, "" for no time
  };
  // A day its month lacks rolls over: 2026-02-31 is three days past February 28 and becomes March
  // 3, and second 60 becomes the next minute. Such texts are not their own written form, so the
  // shortcut must leave them to the parse. The shortcut also stops in 2255, so the 2261 row tests
  // the parse, and from 2262-04-11T23:47:16Z on a well-formed date gives no stamp.
  const std::vector<Case> cases{
      {"2026-12-31T09:00:00Z", "2026-12-31T09:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"2100-02-29T12:00:00Z", "2100-03-01T12:00:00Z"},
      {"2025-02-29T12:00:00Z", "2025-03-01T12:00:00Z"},
      {"2026-04-31T00:00:00Z", "2026-05-01T00:00:00Z"},
      {"2026-02-31T00:00:00Z", "2026-03-03T00:00:00Z"},
      {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00Z"},
      {"2026-12-31t09:00:00z", "2026-12-31T09:00:00Z"},
      {"2026-12-31 09:00:00Z", "2026-12-31T09:00:00Z"},
      {"2026-12-31T09:00:00.999Z", "2026-12-31T09:00:00Z"},
      {"2026-12-31T09:00:00+02:00", "2026-12-31T07:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"2261-12-31T23:59:59Z", "2261-12-31T23:59:59Z"},
      {"2262-04-11T23:47:16Z", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"9999-12-31T23:59:59Z", ""},
      {"2026-13-01T00:00:00Z", ""},
      {"2026-00-01T00:00:00Z", ""},
      {"2026-12-00T00:00:00Z", ""},
      {"2026-12-32T00:00:00Z", ""},
      {"2026-12-31T24:00:00Z", ""},
      {"2026-12-31T09:60:00Z", ""},
      {"2026-12-31T09:00:61Z", ""},
      {"2026-12-31T09:00:00", ""},
      {"2026-12-31T09:00:00ZZ", ""},
      {"2026-1-31T09:00:00Z", ""},
      {"late", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto got = line_stamp(c.text);
    const auto at = time_text::parse_rfc3339(c.text);
    // Fatal on a mismatch, because the checks below dereference `at` once `got` is known to hold a
    // value.
    ASSERT_EQ(got.has_value(), at.has_value()) << c.text;
    EXPECT_EQ(got ? got->ts : "", c.want) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->ts, time_text::rfc3339_seconds(*at)) << c.text;
    // Checked apart from the text: `ts` is cut to the second, while the milliseconds come from the
    // parsed time itself, before that cut.
    EXPECT_EQ(got->ts_ms, std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count())
        << c.text;
  }
}

}  // namespace
}  // namespace jiv::fleet_load::internal
