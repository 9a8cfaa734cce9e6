#pragma once
// Instants and local date-times of one zone for the scoreboards. A local
// date-time is counted in seconds as if the zone were universal time. The
// calendar the scoreboards place dates in spans the years -32767 to 32767.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_text/zone_time.h"

namespace jiv::scoreboard::local_time {

inline constexpr std::int64_t kDay = 86400;

/// The system zone: the one `TZ` names, else /etc/localtime's, else universal time.
zone_time::Zone system_zone();

/// Whether a local date-time (or an instant) lies inside the calendar.
bool placeable(std::int64_t secs);

/// The local date-time of an instant; none outside the calendar.
std::optional<std::int64_t> to_local(std::int64_t instant, const zone_time::Zone& zone);

/// Days since 1970-01-01 of a local date-time (rounded down).
std::int64_t day_of(std::int64_t local);

/// "YYYY-MM-DD" of a day number.
std::string date_text(std::int64_t day);

/// Days after Monday (0 for a Monday, 6 for a Sunday) of a day number.
int days_after_monday(std::int64_t day);

/// The fields of "YYYY-MM-DD" followed, when `with_time`, by "THH:MM:SS[.f+]"
/// (or, with `rfc3339`, "T", "t" or " " between, and a "Z", "z" or "±HH:MM"
/// offset); the local seconds and the offset in seconds when one was read.
struct Read {
  std::int64_t local = 0;
  std::optional<std::int64_t> offset;
};
std::optional<Read> read_rfc3339(std::string_view text);
std::optional<std::int64_t> read_naive_datetime(std::string_view text);
std::optional<std::int64_t> read_date(std::string_view text);

/// A * B in signed 64-bit arithmetic; none when it leaves that range.
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b);

}  // namespace jiv::scoreboard::local_time
