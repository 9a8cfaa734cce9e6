/*
 * Turns ISO-style date and time texts into second counts and turns day numbers back into text,
 * with no time zone work except in to_local. The three readers share date_at and time_at, which
 * reject a malformed field by returning none; each reader then checks that nothing is left over.
 * Day numbers count from 1970-01-01, and placeable compares them with two bounds computed once at
 * start-up.
 */
#include "backlog/scoreboard/local_time.h"

#include <chrono>

#include <fmt/format.h>

#include "os/env/env.h"

namespace jiv::scoreboard::local_time {

namespace {

namespace ch = std::chrono;

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  return ch::sys_days{ch::year{y} / ch::month{m} / ch::day{d}}.time_since_epoch().count();
}

// The bounds are whole days, so placeable accepts any second of the first and the last day.
const std::int64_t kMinDay = days_from_civil(-32767, 1, 1);
const std::int64_t kMaxDay = days_from_civil(32767, 12, 31);

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The length test comes before any indexing, so callers may pass a position at or past the end
  // of the text.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `s`, as a day number.
std::optional<std::int64_t> date_at(std::string_view s) {
  int y, m, d;
  // The first digits call proves four characters and the size test then proves ten, so the later
  // indexing stays in range.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  const ch::year_month_day ymd{ch::year{y}, ch::month{static_cast<unsigned>(m)}, ch::day{static_cast<unsigned>(d)}};
  // The digits alone would let through a date such as 2023-02-30; ok() also applies month lengths
  // and leap years.
  if (!ymd.ok()) return std::nullopt;
  return ch::sys_days{ymd}.time_since_epoch().count();
}

// "HH:MM:SS" at `at`, then an optional fraction; the seconds of the day and the
// position after it. A leap second reads as the second before it.
std::optional<std::pair<std::int64_t, std::size_t>> time_at(std::string_view s, std::size_t at) {
  int h, m, sec;
  if (!digits(s, at, 2, h) || at + 8 > s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, m) ||
      s[at + 5] != ':' || !digits(s, at + 6, 2, sec))
    return std::nullopt;
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;
  std::size_t i = at + 8;
  // The fraction is checked but its value is dropped, so "10:00:00.9" counts as 10:00:00. A point
  // with no digit after it is rejected.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  return std::make_pair(static_cast<std::int64_t>(h) * 3600 + m * 60 + sec, i);
}

}  // namespace

zone_time::Zone system_zone() { return zone_time::system_zone(env::var("TZ")); }

bool placeable(std::int64_t secs) {
  const auto day = day_of(secs);
  return day >= kMinDay && day <= kMaxDay;
}

std::optional<std::int64_t> to_local(std::int64_t instant, const zone_time::Zone& zone) {
  // Testing the instant first keeps it small enough that adding the offset cannot overflow. The
  // sum is tested again because the offset can carry it over either bound.
  if (!placeable(instant)) return std::nullopt;
  const std::int64_t local = instant + zone.offset_at(instant);
  if (!placeable(local)) return std::nullopt;
  return local;
}

std::int64_t day_of(std::int64_t local) {
  std::int64_t q = local / 86400;
  // Division truncates toward zero, so second -1 gives quotient 0 and remainder -1; the step down
  // puts it in day -1.
  if (local % 86400 < 0) --q;
  return q;
}

std::string date_text(std::int64_t day) {
  const ch::year_month_day ymd{ch::sys_days{ch::days{day}}};
  const int y = static_cast<int>(ymd.year());
  const auto m = static_cast<unsigned>(ymd.month());
  const auto d = static_cast<unsigned>(ymd.day());
  if (y < 0) return fmt::format("-{:04}-{:02}-{:02}", -y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

int days_after_monday(std::int64_t day) {
  // 1970-01-01 was a Thursday.
  const auto r = static_cast<int>(((day % 7) + 7) % 7);
  return (r + 3) % 7;
}

std::optional<Read> read_rfc3339(std::string_view s) {
  auto day = date_at(s);
  if (!day || s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  auto t = time_at(s, 11);
  if (!t) return std::nullopt;
  std::size_t i = t->second;
  Read r;
  // The seconds stay as written and the offset is kept apart; the caller subtracts it to get the
  // instant. "00:30:00+01:00" is therefore 1800 with offset 3600, which is 23:30 universal time on
  // the day before.
  r.local = *day * 86400 + t->first;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    r.offset = 0;
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 6 > s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    r.offset = (s[i] == '+' ? 1 : -1) * (static_cast<std::int64_t>(oh) * 3600 + om * 60);
    i += 6;
  } else {
    // A text without an offset fails here, so every Read that is returned has its offset set.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return r;
}

std::optional<std::int64_t> read_naive_datetime(std::string_view s) {
  auto day = date_at(s);
  // Only a capital T separates date and time here, unlike in read_rfc3339.
  if (!day || s.size() < 11 || s[10] != 'T') return std::nullopt;
  auto t = time_at(s, 11);
  if (!t || t->second != s.size()) return std::nullopt;
  return *day * 86400 + t->first;
}

std::optional<std::int64_t> read_date(std::string_view s) {
  auto day = date_at(s);
  if (!day || s.size() != 10) return std::nullopt;
  return *day * 86400;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace jiv::scoreboard::local_time
