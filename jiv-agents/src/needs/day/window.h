#pragma once
// Instants as the day report reads and writes them: an absolute time with the
// UTC offset its text carried, the local calendar of that offset (never the
// machine's zone), and the half-open window a report covers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::day {

struct Instant {
  std::chrono::system_clock::time_point at;  ///< the absolute instant
  int offset_minutes = 0;                    ///< east of UTC
};

/// An RFC 3339 text with a "Z" or "+HH:MM" offset; none otherwise.
std::optional<Instant> parse_instant(std::string_view text);

/// Milliseconds since the epoch: whole seconds times 1,000 plus the fraction's
/// milliseconds (floored toward the past).
std::int64_t epoch_ms(const Instant& t);

/// RFC 3339 in the instant's own offset, with 0, 3, 6 or 9 fraction digits
/// (the fewest that hold it) and "Z" for a zero offset.
std::string report_time(const Instant& t);

/// The local date as (days since the epoch) in the offset `offset_minutes`.
std::int64_t local_day(std::chrono::system_clock::time_point at, int offset_minutes);

/// The local date of `t` as "YYYYMMDD".
std::string local_date_digits(const Instant& t);

/// Local midnight of `t`'s date, in `t`'s offset.
Instant local_midnight(const Instant& t);

/// [from, to) on the instant.
struct Window {
  Instant from, to;
  /// A ts text that parses and lies inside; an unparsable one is outside.
  bool contains(std::string_view ts) const;
};

}  // namespace jiv::day
