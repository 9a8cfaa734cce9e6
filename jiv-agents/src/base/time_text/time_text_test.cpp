/*
 * Pins down the clock module with tables of instants and texts: each test loops over its rows and
 * streams the input into the failure message, so a broken row names itself. Rows given as
 * nanosecond counts become time points through at_ns, then go through the stamp writers or the
 * epoch counters. Tests that read the running clocks can only check a length, a shape, an order or
 * a bound, except where FixedClock sets the time for a scope. The tick scaling and boot time tests
 * also call the module's internal functions with made-up input. The suite needs Linux, since it
 * reads CLOCK_BOOTTIME and expects a boot time from /proc/stat.
 */
#include "base/time_text/time_text.h"

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/time_text/internal/process_state.h"
#include "base/time_text/testing/fixed_clock.h"

namespace tt = jiv::time_text;

// Parsing and rendering are checked together, so the output is the normal form and not always the
// input. 01:47:35.5 on the 19th at +02:00 comes back as 23:47:35.500Z on the 18th, and a fraction
// of 123 microseconds is cut to .000.
TEST(TimeText, RoundTripsMillisecondStamps) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-18T23:47:35.123Z", "2026-12-18T23:47:35.123Z"},
      {"2026-12-18T23:47:35Z", "2026-12-18T23:47:35.000Z"},
      {"2026-12-19T01:47:35.5+02:00", "2026-12-18T23:47:35.500Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"2024-02-29T00:00:00.000123Z", "2024-02-29T00:00:00.000Z"},
      {"2001-02-03T04:05:06.007Z", "2001-02-03T04:05:06.007Z"},
  };
  for (auto& c : cases) {
    auto t = tt::parse_rfc3339(c.in);
    // Stops the test on a failed parse, because the next line dereferences the optional.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(tt::rfc3339_ms(*t), c.out) << c.in;
  }
}

// Each text breaks one rule: no time, no offset, month 13, a dot without digits, trailing
// characters, an offset without its colon, or a date outside the clock's span.
TEST(TimeText, RefusesMalformedStamps) {
  for (const char* bad : {"", "2026-12-18", "2026-12-18T23:47:35", "2026-13-01T00:00:00Z", "2026-12-18T23:47:35.Z",
                          "2026-12-18T23:47:35Zjunk", "2026-12-18T23:47:35+0200", "9999-12-31T23:59:59Z",
                          "2262-04-12T00:00:00Z", "0001-01-01T00:00:00Z", "1677-09-21T00:00:00Z"})
    EXPECT_FALSE(tt::parse_rfc3339(bad)) << bad;
  // The clock's span ends in 2262 and begins in 1677; stamps inside it read.
  EXPECT_TRUE(tt::parse_rfc3339("2262-04-10T23:59:59.999999999Z"));
  // Signed 64-bit nanoseconds reach back to about 00:12:43 on 1677-09-21, so midnight of that day
  // is refused above while midnight of the 22nd still fits.
  EXPECT_TRUE(tt::parse_rfc3339("1677-09-22T00:00:00Z"));
}

TEST(TimeText, AStampTheClockCannotHoldHasNoTimePoint) {
  // Nanoseconds in 64 bits end in 2262 and begin in 1677: past either end a
  // stamp once wrapped round to a time in the other century.
  for (const char* far : {"0001-01-01T00:00:00Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z",
                          "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(tt::parse_rfc3339(far)) << far;
  // Only the first 19 characters, the date and time down to the second, are compared: the input
  // ends in "Z" there while the rendered stamp goes on with ".000Z".
  for (const char* near : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59Z"}) {
    auto t = tt::parse_rfc3339(near);
    ASSERT_TRUE(t) << near;
    EXPECT_EQ(tt::rfc3339_ms(*t).substr(0, 19), std::string(near).substr(0, 19));
  }
}

// This parser takes one exact shape, so a fraction, a lower-case letter, an offset or a leading
// blank each gives nothing. Second 60 is accepted and simply counted, 1704067200 + 60 =
// 1704067260, while 61 is refused.
TEST(TimeText, SecondStampsAreExact) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56.5Z", std::nullopt},
      {"2024-02-29t12:34:56Z", std::nullopt},
      {"2024-02-29T12:34:56z", std::nullopt},
      {"2024-02-29T12:34:56+00:00", std::nullopt},
      {" 2024-02-29T12:34:56Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:60Z", 1704067260},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::rfc3339_like_to_secs(c.text), c.want) << c.text;
  // February 2023 has 28 days, so day 31 lies three days past its end and must equal 3 March.
  EXPECT_EQ(tt::rfc3339_like_to_secs("2023-02-31T00:00:00Z"), tt::rfc3339_like_to_secs("2023-03-03T00:00:00Z"));
}

namespace {

// The cast is explicit because the tick of system_clock is left to the library: where it is
// coarser than a nanosecond, the conversion would not compile without it.
tt::Clock::time_point at_ns(int64_t ns) {
  return tt::Clock::time_point(std::chrono::duration_cast<tt::Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

// Each row renders one instant in six forms, so a change to shared date or fraction code shows
// which forms it moved. The forms differ in how they treat the fraction: dropped, shown only when
// needed, or always padded to nine digits.
TEST(TimeText, EveryStampFormOfOneInstant) {
  // 2024-02-29T12:34:56 UTC plus a fraction, and instants around the epoch.
  const int64_t base = 1709210096LL * 1000000000;
  struct Case {
    int64_t ns;
    const char* iso;
    const char* shortest;
    const char* seconds;
    const char* compact;
    const char* compact_ns;
    const char* nanos;
  } cases[] = {
      {base, "2024-02-29T12:34:56+00:00", "2024-02-29T12:34:56+00:00", "2024-02-29T12:34:56Z", "20240229T123456Z",
       "20240229T123456000000000", "2024-02-29T12:34:56.000000000Z"},
      {base + 5000000, "2024-02-29T12:34:56.005000+00:00", "2024-02-29T12:34:56.005+00:00", "2024-02-29T12:34:56Z",
       "20240229T123456Z", "20240229T123456005000000", "2024-02-29T12:34:56.005000000Z"},
      {base + 1000, "2024-02-29T12:34:56.000001+00:00", "2024-02-29T12:34:56.000001+00:00", "2024-02-29T12:34:56Z",
       "20240229T123456Z", "20240229T123456000001000", "2024-02-29T12:34:56.000001000Z"},
      // Below a microsecond: isoformat shows no fraction, the shortest form needs nine digits.
      {base + 999, "2024-02-29T12:34:56+00:00", "2024-02-29T12:34:56.000000999+00:00", "2024-02-29T12:34:56Z",
       "20240229T123456Z", "20240229T123456000000999", "2024-02-29T12:34:56.000000999Z"},
      {0, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z", "19700101T000000Z",
       "19700101T000000000000000", "1970-01-01T00:00:00.000000000Z"},
      // Half a second before the epoch floors into the previous second.
      {-500000000, "1969-12-31T23:59:59.500000+00:00", "1969-12-31T23:59:59.500+00:00", "1969-12-31T23:59:59Z",
       "19691231T235959Z", nullptr, "1969-12-31T23:59:59.500000000Z"},
  };
  for (const auto& c : cases) {
    auto t = at_ns(c.ns);
    EXPECT_EQ(tt::isoformat(t), c.iso) << c.ns;
    EXPECT_EQ(tt::rfc3339_shortest(t), c.shortest) << c.ns;
    EXPECT_EQ(tt::rfc3339_seconds(t), c.seconds) << c.ns;
    EXPECT_EQ(tt::compact_seconds(t), c.compact) << c.ns;
    EXPECT_EQ(tt::rfc3339_nanos(t), c.nanos) << c.ns;
    // A row may leave this form unchecked with a null pointer, which must not reach the comparison
    // with a std::string.
    if (c.compact_ns) {
      EXPECT_EQ(tt::compact_nanos(t), c.compact_ns) << c.ns;
    }
  }
}

// The counts drop what is left below their unit, so 1999999999 ns is 1 second and 1999
// milliseconds. One nanosecond before the epoch already reads as 0 in all three, with no wrap to a
// huge unsigned number.
TEST(TimeText, CountsSinceTheEpochFloorAtZero) {
  struct Case {
    int64_t ns;
    uint64_t secs, ms, nanos;
  } cases[] = {
      {0, 0, 0, 0},
      {1999999999, 1, 1999, 1999999999},
      {-1, 0, 0, 0},
      {-5000000000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = at_ns(c.ns);
    EXPECT_EQ(tt::unix_secs_or_zero(t), c.secs) << c.ns;
    EXPECT_EQ(tt::unix_ms_or_zero(t), c.ms) << c.ns;
    EXPECT_EQ(tt::unix_nanos_or_zero(t), c.nanos) << c.ns;
  }
}

TEST(TimeText, AFixedClockDrivesEveryNowReading) {
  const auto t = at_ns(1709210096LL * 1000000000 + 123000000);
  {
    // The block limits the fixed clock's life. The last expectation, after the block, reads the
    // machine's clock, so it also needs a machine whose date is later than this fixed instant.
    tt::testing::FixedClock clock(t);
    EXPECT_EQ(tt::now(), t);
    EXPECT_EQ(tt::now_unix_ms(), 1709210096123);
    EXPECT_EQ(tt::now_rfc3339_ms(), "2024-02-29T12:34:56.123Z");
    // Going back 1709210097 s from 1709210096.123 s leaves -0.877 s. The signed reading must keep
    // that as -877, while the unsigned count stops at 0.
    clock.advance(std::chrono::seconds(-1709210097));
    EXPECT_EQ(tt::now_unix_ms(), -877);
    EXPECT_EQ(tt::unix_ms_or_zero(tt::now()), 0u);
  }
  // Back on the system clock once the scope ends.
  EXPECT_GT(tt::now_unix_ms(), 1709210096123);
}

TEST(TimeText, SecondsRenderAsCivilDates) {
  EXPECT_EQ(tt::rfc3339_like_from_secs(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(tt::rfc3339_like_from_secs(1709210096), "2024-02-29T12:34:56Z");
  // 2000 is divisible by 400 and so keeps its leap day, unlike other century years.
  EXPECT_EQ(tt::rfc3339_like_from_secs(951782400), "2000-02-29T00:00:00Z");
  // This is the last second whose year still has four digits.
  EXPECT_EQ(tt::rfc3339_like_from_secs(253402300799ull), "9999-12-31T23:59:59Z");
  // The running clock gives no fixed text, so only the length is checked: 10 for the date, 8 for
  // the time, plus "T" and "Z".
  EXPECT_EQ(tt::now_rfc3339_like().size(), 20u);
}

// The civil date is worked out here, not by the C library: it must agree with the
// library's own UTC conversion on every kind of day, before the epoch and after,
// across the century and leap rules, out to the ends of the clock's range.
TEST(TimeText, CivilDatesAgreeWithTheLibrarysUtc) {
  const int64_t instants[] = {0,
                              -1,
                              -86400,
                              -86401,
                              951782399,     // 2000-02-28T23:59:59
                              951782400,     // 2000-02-29
                              4107456000,    // 2100-02-28
                              4107542400,    // 2100-03-01: no leap day in 2100
                              -2203891200,   // 1900-03-01: none in 1900 either
                              -2208988800,   // 1900-01-01
                              -9214560000,   // 1678-01-01, near the clock's first second
                              9214646400,    // 2262-01-01, near its last
                              1709210096};
  for (int64_t secs : instants) {
    // The steps try more than midnight: added to a day's start they give 00:00:00, 00:59:59 and
    // 12:00:10. From -1, the second step also crosses the epoch, to 3598.
    for (int64_t step : {int64_t{0}, int64_t{3599}, int64_t{43210}}) {
      const int64_t at = secs + step;
      // This local hides the namespace alias only where the name stands alone. Before "::" the
      // language looks up just namespaces, types and templates, so the tt:: calls below still
      // reach the module.
      time_t tt = static_cast<time_t>(at);
      std::tm want{};
      ASSERT_NE(gmtime_r(&tt, &want), nullptr) << at;
      char buf[64];
      // The C library counts years from 1900 and months from 0, hence the two additions.
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", want.tm_year + 1900, want.tm_mon + 1,
                    want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec);
      // Where the clock ticks in nanoseconds, this conversion multiplies by a billion, so any
      // instant added to the list must stay inside the 1677 to 2262 span even after the largest
      // step.
      EXPECT_EQ(tt::rfc3339_seconds(tt::Clock::time_point(std::chrono::seconds(at))), buf) << at;
    }
  }
}

TEST(TimeText, IsoformatAndCompactNanos) {
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(tt::isoformat(whole), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(tt::isoformat(whole + std::chrono::microseconds(500)), "2023-11-14T22:13:20.000500+00:00");
  // Fifteen characters of date and time plus nine digits of nanoseconds make 24.
  EXPECT_EQ(tt::compact_nanos(tt::now()).size(), 24u);
}

TEST(TimeText, NowIsUtcWithMilliseconds) {
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  EXPECT_TRUE(std::regex_match(tt::now_rfc3339_ms(), shape));
}

TEST(TimeText, DurationsInTheirLargestWholeUnit) {
  using namespace std::chrono;
  // The micro sign is spelt as its two UTF-8 bytes, and the hex escape ends at "s" because that is
  // no hex digit. The row with 1'000'000'001 ns shows that a fraction is never rounded away, and
  // 1200 microseconds move up to 1.2ms.
  const std::pair<nanoseconds, std::string> cases[] = {
      {seconds(30), "30s"},        {milliseconds(1500), "1.5s"}, {milliseconds(250), "250ms"},
      {microseconds(3), "3\xC2\xB5s"}, {nanoseconds(12), "12ns"},   {nanoseconds(0), "0ns"},
      {nanoseconds(-5), "0ns"},    {nanoseconds(1'000'000'001), "1.000000001s"},
      {microseconds(1'200), "1.2ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(tt::duration_text(d), text) << d.count();
}

TEST(MonotonicTimestamp, NeverGoesBackAndCountsAtLeastTheMonotonicClock) {
  timespec mono{};
  // This reading must come before the first call of the clock under test; taken after it, the
  // reading could be the larger one and the comparison would prove nothing.
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const uint64_t before = static_cast<uint64_t>(mono.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(mono.tv_nsec);
  uint64_t last = tt::MonotonicTimestamp::now();
  // The sleep-counting clock is never behind the clock that stops in suspend.
  EXPECT_GE(last, before);
  for (int i = 0; i < 1000; ++i) {
    uint64_t next = tt::MonotonicTimestamp::now();
    // Equal readings are allowed, since two quick calls may return the same count.
    ASSERT_GE(next, last);
    last = next;
  }
}

namespace {

uint64_t boottime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// The reading is bracketed by two direct ones of CLOCK_BOOTTIME, so it must come from the same
// clock and in plain nanoseconds. The assertion comes first because the bracket holds only if
// ticks are not scaled.
TEST(MonotonicTimestamp, OnTheOneToOneBaseItIsTheContinuousClocksCount) {
  ASSERT_EQ(tt::mach_ticks_to_ns(123456789), 123456789u) << "Linux converts on the (1, 1) base";
  const uint64_t before = boottime_ns();
  const uint64_t now = tt::MonotonicTimestamp::now();
  const uint64_t after = boottime_ns();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(MachTicks, ScaledInWideArithmeticAndCutToTheLow64Bits) {
  namespace in = jiv::time_text::internal;
  // The product is formed in 128 bits before the division: 1000 * 125 / 3 is 41666.67 and gives
  // 41666. For the fifth row, (2^63 + 1) * 2 is 2^64 + 2, and dropping the high part leaves 2.
  const struct {
    uint64_t ticks;
    in::Timebase base;
    uint64_t want;
  } cases[] = {
      {1000, {1, 1}, 1000},
      {1000, {125, 3}, 41666},                      // truncated, not rounded
      {UINT64_MAX, {3, 3}, UINT64_MAX},             // the product alone would wrap
      {1ull << 63, {4, 1}, 0},                      // 2^65: only the low 64 bits stay
      {(1ull << 63) + 1, {2, 1}, 2},
      {77, {5, 0}, 77},                             // a zero denominator is the (1, 1) base
  };
  for (const auto& c : cases)
    EXPECT_EQ(in::scale_ticks(c.ticks, c.base), c.want) << c.ticks << " " << c.base.numer << "/" << c.base.denom;
}

TEST(HostBootEpoch, TheKernelsBtimeInMillisecondsOnly) {
  namespace in = jiv::time_text::internal;
  // Passing the text in keeps these rows independent of the machine. The key has to start its
  // line, so "xbtime" does not match, and the seconds are multiplied by 1000.
  const struct {
    const char* stat;
    std::optional<int64_t> want;
  } cases[] = {
      {"cpu  1 2 3\nintr 5\nbtime 1767000000\nprocesses 9\n", 1767000000000},
      {"btime 1\n", 1000},
      {"btime 0\n", std::nullopt},  // before the epoch's first second
      {"btime -4\n", std::nullopt},
      {"btime soon\n", std::nullopt},
      {"cpu 1\nxbtime 5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(in::boot_epoch_ms_from_stat(c.stat), c.want) << c.stat;

  const auto boot = tt::host_boot_epoch_ms();
  ASSERT_TRUE(boot.has_value()) << "Linux keeps btime in /proc/stat";
  EXPECT_LT(*boot, tt::now_unix_ms());
  EXPECT_EQ(tt::host_boot_epoch_ms(), boot);
}

TEST(UnitSeconds, TheFourLowerCaseUnits) {
  // The capital "M" shows that case matters; a digit is no unit either.
  const std::pair<char, std::optional<std::uint64_t>> cases[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'M', std::nullopt}, {'w', std::nullopt}, {'0', std::nullopt}};
  for (const auto& [unit, want] : cases) EXPECT_EQ(jiv::time_text::unit_seconds(unit), want) << unit;
}

// This reader is looser than rfc3339_like_to_secs: a fraction or an offset is accepted and
// ignored, and a time before 1970 gives 0 instead of nothing. The 99-hour row is midnight's
// 1735689600 plus 99 * 3600.
TEST(TimeText, JournalStampsReadAsUniversalTime) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"2025-01-01T10:00:00Z", 1735725600},
      {"2025-01-01T10:00:00.123456Z", 1735725600},
      {"2025-01-01T10:00:00+02:00", 1735725600},  // the offset is not read
      {"2025-01-01 10:00:00Z", std::nullopt},
      {"2025-01-01T10:00:00", std::nullopt},  // 19 bytes
      {"1969-12-31T23:59:59Z", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01Z", 1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      {"2025-01-32T00:00:00Z", std::nullopt},
      {"2025-01-01T99:00:00Z", 1735689600 + 99 * 3600},  // hours have no range
      {"2025-0a-01T00:00:00Z", std::nullopt},
      {"2025/01/01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tt::parse_rfc3339_unix(c.in), c.secs) << c.in;
  EXPECT_EQ(tt::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(tt::days_from_civil(1969, 12, 31), -1);
  // From 1970 to 2000 there are 30 * 365 + 7 = 10957 days, and January and a leap February add 60.
  EXPECT_EQ(tt::days_from_civil(2000, 3, 1), 11017);
  // The 400 years before 2000 hold 146097 days, and 10957 - 146097 = -135140.
  EXPECT_EQ(tt::days_from_civil(1600, 1, 1), -135140);
}
