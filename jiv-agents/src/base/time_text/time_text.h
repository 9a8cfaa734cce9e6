#pragma once
// The one clock module: "now" (which tests can fix, see testing/fixed_clock.h),
// counts since the Unix epoch, and every stamp form the system writes. Each form
// takes a time point so that callers and tests can render any instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::time_text {

using Clock = std::chrono::system_clock;

/// The current time: the system clock, or the time a test fixed.
Clock::time_point now();

/// The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string now_rfc3339_ms();

/// A time point as "YYYY-MM-DDTHH:MM:SS.mmmZ" (truncated to milliseconds).
std::string rfc3339_ms(Clock::time_point t);

/// The seconds of a duration's unit letter: `s` 1, `m` 60, `h` 3600, `d` 86400
/// (lower case only); none for any other character.
std::optional<std::uint64_t> unit_seconds(char unit);

/// Parses an RFC 3339 stamp with optional fraction and a "Z" or "+HH:MM" offset.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

/// Seconds since the epoch of exactly "YYYY-MM-DDTHH:MM:SSZ" (no fraction, no
/// offset, upper-case T and Z); nothing for any other text or a time before 1970.
/// A day past its month's end runs on into the next month.
std::optional<uint64_t> rfc3339_like_to_secs(std::string_view text);

/// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

/// Seconds since the epoch of a journal stamp: at least 20 bytes, '-' at 4 and
/// 7, 'T' at 10, digits for the six fields, month 1-12 and day 1-31; hours,
/// minutes and seconds unbounded and everything from byte 19 on unread (read as
/// UTC). A time at or before the epoch is 0.
std::optional<uint64_t> parse_rfc3339_unix(std::string_view text);

/// Seconds of a `ps` etime text ([[dd-]hh:]mm:ss, blanks trimmed), or none.
std::optional<uint64_t> parse_etime(std::string_view text);

/// Milliseconds since the Unix epoch, now (negative before it).
int64_t now_unix_ms();

/// Counts since the Unix epoch of a time point, 0 for any time before it.
uint64_t unix_secs_or_zero(Clock::time_point t);
uint64_t unix_ms_or_zero(Clock::time_point t);
uint64_t unix_nanos_or_zero(Clock::time_point t);

/// "YYYY-MM-DDTHH:MM:SS+00:00", with ".ffffff" microseconds when there is at least one.
std::string isoformat(Clock::time_point t);

/// "YYYY-MM-DDTHH:MM:SS+00:00" with only as many fraction digits (none, 3, 6 or 9) as `t` needs.
std::string rfc3339_shortest(Clock::time_point t);

/// "YYYY-MM-DDTHH:MM:SSZ" (the fraction dropped).
std::string rfc3339_seconds(Clock::time_point t);

/// "YYYY-MM-DDTHH:MM:SS.ffffffZ": always six fraction digits (microseconds, truncated).
std::string rfc3339_micros(Clock::time_point t);

/// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ": always nine fraction digits.
std::string rfc3339_nanos(Clock::time_point t);

/// Whole seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string rfc3339_like_from_secs(uint64_t secs);

/// Whole seconds, milliseconds and nanoseconds of `now()` since the Unix epoch (0 before it).
uint64_t now_epoch_secs();
uint64_t now_epoch_ms();
uint64_t now_epoch_nanos();

/// `now()` as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339_like();

/// "YYYYMMDDTHHMMSSZ" (the fraction dropped), for file names.
std::string compact_seconds(Clock::time_point t);

/// "YYYYMMDDTHHMMSS" and nine digits of nanoseconds, for backup file names.
std::string compact_nanos(Clock::time_point t);

/// A span as people read it, in its largest whole unit with the fraction's
/// trailing zeros dropped: 30s, 1.5s, 250ms, 3µs, 12ns; a negative span is 0ns.
std::string duration_text(std::chrono::nanoseconds d);

/// Nanoseconds of a clock that only goes forward and keeps counting while the
/// machine sleeps, so readings taken across a suspend still order correctly.
struct MonotonicTimestamp {
  static uint64_t now();
};

/// Machine clock ticks as nanoseconds, through the timebase read once per
/// process (128-bit product, low 64 bits kept). Linux clocks count nanoseconds
/// already, so its timebase is (1, 1) and ticks pass through unchanged.
uint64_t mach_ticks_to_ns(uint64_t ticks);

/// The host's boot time in milliseconds since the Unix epoch, asked of the
/// kernel once per process (an absent answer is kept too); nothing when the
/// kernel gives none or one before the epoch's first second.
std::optional<int64_t> host_boot_epoch_ms();

}  // namespace jiv::time_text
