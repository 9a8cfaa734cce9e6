/*
 * Formats clock readings as UTC text, parses RFC 3339 text back, and reads the wall, monotonic and
 * boot clocks. The formatters cut a reading into whole seconds and a fraction, turn the seconds
 * into civil fields, and differ in separators and fraction width. The parsers go the other way
 * through `days_from_civil`, each with its own strictness. The wall clock is read in `now()`
 * alone, so an instant fixed in the process state reaches the `now_*` functions too, but not the
 * monotonic or boot readings.
 */
#include "base/time_text/time_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/internal/process_state.h"

namespace jiv::time_text {

namespace {

// Whole seconds (floored) and the nanoseconds past them.
struct Split {
  int64_t secs;
  // From 0 to 999999999, before the epoch too.
  int64_t nanos;
};

Split split(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  // Division truncates toward zero, so -1 ns gives second 0 and remainder -1; the borrow makes it
  // second -1 and 999999999 ns.
  if (sub < 0) {
    sub += 1000000000;
    secs -= 1;
  }
  return {secs, sub};
}

struct Civil {
  // Month and day count from 1, unlike the zero-based month of `std::tm`.
  int64_t year, month, day;
};

// Civil date from a day count since the epoch, proleptic Gregorian, eras of 400
// years counted from 0000-03-01.
Civil civil_from_days(int64_t days) {
  // 0000-03-01 lies 719468 days before the epoch. Day 0 thus falls in era 4, on day 135080 of it,
  // in its year 369, on day 306 of a year starting in March: 1970-01-01.
  int64_t z = days + 719468;
  // Floor division: a plain quotient would leave `doe` negative for days before 0000-03-01.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146096 gives 145999 / 365 = 399, where 146000 would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, month lengths repeat in groups of five that total 153 days, so one linear
  // formula finds the month; February, the irregular one, comes last.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their calendar year is one higher.
  if (m <= 2) ++y;
  return {y, m, d};
}

// The C library's conversion would load the local time zone on its first call,
// which a process writing only UTC stamps has no use for. Every caller passes the
// seconds of a clock reading, within three centuries of the epoch.
std::tm utc(int64_t secs) {
  // Fields not set below stay zero, weekday and day of year among them.
  std::tm tm{};
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Second -1 is day 0 with remainder -1; borrowing a day gives 1969-12-31 and 86399, that is
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month - 1);
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>(rem % 3600 / 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  return tm;
}

// A time before the epoch counts as 0, since its negative count would turn into a huge unsigned
// number.
template <class D>
uint64_t count_or_zero(Clock::time_point t) {
  auto n = std::chrono::duration_cast<D>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

Clock::time_point now() {
  if (auto fixed = internal::fixed_now()) return *fixed;
  return Clock::now();
}

uint64_t unix_secs_or_zero(Clock::time_point t) { return count_or_zero<std::chrono::seconds>(t); }
uint64_t unix_ms_or_zero(Clock::time_point t) { return count_or_zero<std::chrono::milliseconds>(t); }
uint64_t unix_nanos_or_zero(Clock::time_point t) { return count_or_zero<std::chrono::nanoseconds>(t); }

// The fraction is either six digits or absent: 500 ms prints `.500000`, while 999 ns is less than
// a microsecond and prints nothing.
std::string isoformat(Clock::time_point t) {
  auto [secs, sub] = split(t);
  std::tm tm = utc(secs);
  std::string base = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  int64_t micros = sub / 1000;
  if (micros >= 1) base += fmt::format(".{:06}", micros);
  return base + "+00:00";
}

// Picks the shortest of 0, 3, 6 or 9 fraction digits that loses nothing: 1500000 ns is not whole
// milliseconds but is whole microseconds, so it prints `.001500`.
std::string rfc3339_shortest(Clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm = utc(secs);
  std::string frac;
  if (ns == 0) {
    frac = "";
  } else if (ns % 1000000 == 0) {
    frac = fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    frac = fmt::format(".{:06}", ns / 1000);
  } else {
    frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string rfc3339_seconds(Clock::time_point t) {
  std::tm tm = utc(split(t).secs);
  // Folds stamp every journal line with this: the format is compiled, not read each call.
  return fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z"), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Unlike `isoformat`, prints the fraction even when it is zero. What is below a microsecond is cut
// off: 1999 ns prints `.000001`.
std::string rfc3339_micros(Clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm = utc(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns / 1000);
}

std::string rfc3339_nanos(Clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm = utc(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ns);
}

std::string compact_seconds(Clock::time_point t) {
  std::tm tm = utc(split(t).secs);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The nine fraction digits follow the seconds directly, with no dot and no `Z`; the fixed width
// makes text order match time order.
std::string compact_nanos(Clock::time_point t) {
  // Truncated rather than floored: backup names never come from before the epoch.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sub = ns % 1000000000;
  std::tm tm = utc(ns / 1000000000);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, sub);
}

std::string rfc3339_ms(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // -1 ms becomes second -1 with 999 ms, so `put` gets no negative fraction.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm = utc(secs);
  // Every journaled event is stamped here: its fixed-width digits are written
  // in place rather than formatted (a clock reading's year has four digits).
  std::string out = "0000-00-00T00:00:00.000Z";
  // Writes from the last digit back, so leading places become zeros: 7 in width 3 gives `007`. The
  // separators already in `out` are not touched.
  auto put = [&out](size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, tm.tm_year + 1900, 4);
  put(5, tm.tm_mon + 1, 2);
  put(8, tm.tm_mday, 2);
  put(11, tm.tm_hour, 2);
  put(14, tm.tm_min, 2);
  put(17, tm.tm_sec, 2);
  put(20, static_cast<int>(frac), 3);
  return out;
}

std::string now_rfc3339_ms() { return rfc3339_ms(now()); }

// Signed, so a time before the epoch stays negative here, where `now_epoch_ms` gives 0.
int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

namespace {

// Reads exactly `n` ASCII digits, with no sign or space. The length check comes first, so callers
// may ask for a field beyond the end of the text. After a failure `out` may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Inverse of `civil_from_days`: 1970-01-01 counts as March-based year 1969, so era 4, day 135080
// of it, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Floor division again: January of year 0 has become year -1 and belongs to era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic but lands on the right value, 0 for March, because `m` is
  // at least 3 there.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Drops any fraction. A stamp before the epoch gives 0, not an empty result.
std::optional<uint64_t> parse_rfc3339_unix(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  // Journal stamps are read as universal time whatever suffix they carry: the
  // writers stamp in UTC, and the zone is not worth a second parse per row.
  const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                       int64_t{h} * 3600 + int64_t{mi} * 60 + se;
  return secs <= 0 ? 0 : static_cast<uint64_t>(secs);
}

// Accepts `T`, `t` or a space between date and time, and requires a zone: `Z`, `z` or a signed
// HH:MM. Second 60 is let through for leap seconds, and the arithmetic carries it into the next
// minute.
std::optional<Clock::time_point> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Worth of the next digit in nanoseconds: `.5` adds 5 × 100000000. After nine digits it is 0,
    // so further digits are read but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    // Offsets tell how far local time is ahead of UTC and are subtracted below: `12:00:00+02:00`
    // gives 7200 and means 10:00:00 UTC.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole stamp invalid.
  if (i != s.size()) return std::nullopt;
  int64_t secs =
      days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a stamp it
  // cannot hold has no time point, rather than one wrapped round to another.
  using Secs = std::chrono::seconds;
  // The second of margin at each end leaves room for the fraction. The check must precede the sum
  // below, which would overflow.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<Secs>(Clock::duration::max()).count() - 1;
  constexpr int64_t kMinSecs = std::chrono::duration_cast<Secs>(Clock::duration::min()).count() + 1;
  if (secs > kMaxSecs || secs < kMinSecs) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Takes only the 20-byte form ending in `Z`, and gives nothing for a time before the epoch, where
// `parse_rfc3339_unix` gives 0.
std::optional<uint64_t> rfc3339_like_to_secs(std::string_view s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), 1) + (d - 1);
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se;
  if (secs < 0) return std::nullopt;
  return static_cast<uint64_t>(secs);
}

// Works without `std::tm`, whose `int` year could not hold the largest inputs. Years past 9999
// print wider, and `rfc3339_like_to_secs` does not read those back.
std::string rfc3339_like_from_secs(uint64_t secs) {
  const Civil c = civil_from_days(static_cast<int64_t>(secs / 86400));
  uint64_t rem = secs % 86400;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem % 3600 / 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

uint64_t now_epoch_secs() { return unix_secs_or_zero(now()); }
uint64_t now_epoch_ms() { return unix_ms_or_zero(now()); }
uint64_t now_epoch_nanos() { return unix_nanos_or_zero(now()); }

std::string now_rfc3339_like() { return rfc3339_like_from_secs(now_epoch_secs()); }

// Uses the largest unit with a whole part of at least 1: 1500000000 ns is `1.5s`. Negative
// durations print as `0ns`.
std::string duration_text(std::chrono::nanoseconds d) {
  auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  auto part = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      // Padding keeps each digit in its place: 1050 ns leaves 50, padded to `050` and trimmed to
      // `05`, hence 1.05 and not 1.5.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (n >= 1000000000ULL) return part(n / 1000000000ULL, n % 1000000000ULL, 9, "s");
  if (n >= 1000000ULL) return part(n / 1000000ULL, n % 1000000ULL, 6, "ms");
  if (n >= 1000ULL) return part(n / 1000ULL, n % 1000ULL, 3, "\xC2\xB5s");
  return std::to_string(n) + "ns";
}

uint64_t MonotonicTimestamp::now() {
  // CLOCK_BOOTTIME is the continuous clock: it goes on counting in suspend.
  timespec ts{};
  // The fallback does not run backward either, but it stands still during suspend.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return mach_ticks_to_ns(static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec));
}

// With the (1, 1) base, nanoseconds pass through unchanged.
uint64_t mach_ticks_to_ns(uint64_t ticks) { return internal::scale_ticks(ticks, internal::timebase()); }

std::optional<int64_t> host_boot_epoch_ms() { return internal::boot_epoch_ms(); }

std::optional<std::uint64_t> unit_seconds(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    default:
      return std::nullopt;
  }
}

// Reads `[[days-]hours:]minutes:seconds`: `2-03:04:05` is ((2 × 24 + 3) × 60 + 4) × 60 + 5 =
// 183845, and `04:05` is 245.
std::optional<uint64_t> parse_etime(std::string_view text) {
  // Before `::` the name means the namespace, despite the parameter of the same name.
  text = text::trim(text);
  uint64_t days = 0;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto d = text::parse_decimal<uint64_t>(text.substr(0, dash), {.plus = false});
    if (!d) return std::nullopt;
    days = *d;
    text = text.substr(dash + 1);
  }
  std::vector<uint64_t> parts;
  size_t at = 0;
  for (;;) {
    size_t colon = text.find(':', at);
    auto piece = text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    auto v = text::parse_decimal<uint64_t>(piece, {.plus = false});
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // A day count comes only before hours.
  if (parts.size() < 2 || parts.size() > 3 || (days && parts.size() != 3)) return std::nullopt;
  uint64_t hours = parts.size() == 3 ? parts[0] : 0;
  // Counting from the back serves both two and three parts.
  uint64_t mins = parts[parts.size() - 2], secs = parts.back();
  if (mins > 59 || secs > 59) return std::nullopt;
  return ((days * 24 + hours) * 60 + mins) * 60 + secs;
}

}  // namespace jiv::time_text
