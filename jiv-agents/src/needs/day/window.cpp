/*
 * Converts between RFC 3339 text and an absolute instant that remembers its UTC offset. Calendar
 * work adds the offset to the instant and then treats the sum as if it were UTC, so the machine's
 * time zone plays no part. Comparisons use the absolute time alone.
 */
#include "needs/day/window.h"

#include <cstdio>

#include "base/time_text/time_text.h"

namespace jiv::day {

namespace chr = std::chrono;

std::optional<Instant> parse_instant(std::string_view text) {
  auto at = time_text::parse_rfc3339(text);
  if (!at) return std::nullopt;
  Instant out{*at, 0};
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    // parse_rfc3339 accepted the text, so it ends in "+HH:MM" or "-HH:MM".
    const std::string_view off = text.substr(text.size() - 6);
    // "+05:30" gives (0*10 + 5)*60 + 30 = 330 minutes, and "-05:30" gives -330 on the next line.
    const int minutes = ((off[1] - '0') * 10 + (off[2] - '0')) * 60 + (off[4] - '0') * 10 + (off[5] - '0');
    out.offset_minutes = off[0] == '-' ? -minutes : minutes;
  }
  return out;
}

std::int64_t epoch_ms(const Instant& t) { return chr::floor<chr::milliseconds>(t.at).time_since_epoch().count(); }

std::int64_t local_day(chr::system_clock::time_point at, int offset_minutes) {
  // Flooring rather than truncating keeps times before 1970 on the right day. 23:30Z at +60
  // minutes is 00:30 local and so counts as the next day.
  return chr::floor<chr::days>(at + chr::minutes(offset_minutes)).time_since_epoch().count();
}

namespace {

chr::year_month_day civil(std::int64_t day) { return chr::year_month_day(chr::sys_days(chr::days(day))); }

}  // namespace

std::string local_date_digits(const Instant& t) {
  const auto ymd = civil(local_day(t.at, t.offset_minutes));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

Instant local_midnight(const Instant& t) {
  const chr::sys_days day{chr::days(local_day(t.at, t.offset_minutes))};
  // The local date is first taken as midnight UTC, then moved back by the offset: for 2026-03-05
  // at +01:00 the result is 2026-03-04T23:00Z.
  return Instant{chr::time_point_cast<chr::system_clock::duration>(chr::sys_time<chr::minutes>(day) -
                                                                   chr::minutes(t.offset_minutes)),
                 t.offset_minutes};
}

std::string report_time(const Instant& t) {
  // Widened to nanoseconds so the fraction can be split the same way whatever the system clock's
  // own tick is.
  const auto local = chr::sys_time<chr::nanoseconds>(t.at.time_since_epoch()) + chr::minutes(t.offset_minutes);
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd(day);
  const chr::hh_mm_ss<chr::nanoseconds> hms(local - day);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                        int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  const long long nanos = hms.subseconds().count();
  if (nanos != 0) {
    char frac[24];  // room for any long long, though a subsecond has nine digits at most
    // Tries the shortest form first: 456000000 prints ".456" and 456789000 prints ".456789".
    if (nanos % 1000000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing, since -90 would otherwise give a negative hour and a
    // negative minute; it prints as "-01:30".
    const int m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    char off[16];
    std::snprintf(off, sizeof off, "%c%02d:%02d", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    out += off;
  }
  return out;
}

bool Window::contains(std::string_view ts) const {
  const auto t = time_text::parse_rfc3339(ts);
  // A time equal to the end is outside, so two windows that meet at a boundary do not both count
  // it.
  return t && from.at <= *t && *t < to.at;
}

}  // namespace jiv::day
