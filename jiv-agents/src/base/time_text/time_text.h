#pragma once
// RFC 3339 stamps as the system writes them: UTC, milliseconds, trailing "Z".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::time_text {

using Clock = std::chrono::system_clock;

/// The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string now_rfc3339_ms();

/// A time point as "YYYY-MM-DDTHH:MM:SS.mmmZ" (truncated to milliseconds).
std::string rfc3339_ms(Clock::time_point t);

/// Parses an RFC 3339 stamp with optional fraction and a "Z" or "+HH:MM" offset.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

/// Seconds since the epoch of exactly "YYYY-MM-DDTHH:MM:SSZ" (no fraction, no
/// offset, upper-case T and Z); nothing for any other text or a time before 1970.
/// A day past its month's end runs on into the next month.
std::optional<uint64_t> rfc3339_like_to_secs(std::string_view text);

/// Milliseconds since the Unix epoch, now.
int64_t now_unix_ms();

}  // namespace jiv::time_text
