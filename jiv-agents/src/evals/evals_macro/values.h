#pragma once
// The texts the macro report makes of JSON values: the canonical text that
// recognises one event in two journals, the texts that become parts of pattern
// keys and the ones it prints; and the reading of a since argument, an instant
// or a span back from now.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::evals_macro {

using Json = json_text::Json;
/// Row times carry at most six fraction digits, so microseconds hold them
/// exactly, and over a span wide enough for any calendar date of four digits.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

/// Compact JSON with every object's keys in ascending byte order at every depth:
/// equal values give equal texts whatever order their keys were read in.
/// Integers plain, floats in the shortest form that reads back (".0" for a
/// whole one, 1e20 and 1.5e-7 beyond the plain range), strings with the JSON
/// escapes only (non-ASCII text as it is).
std::string canonical_json(const Json& value);

/// The compact JSON text in reading order, numbers and strings as
/// canonical_json writes them.
std::string compact_json(const Json& value);

/// The text of a value that can become part of a pattern key: none for null and
/// the empty string, "True"/"False", a string itself, else its compact JSON.
std::optional<std::string> coerce_str(const Json& value);

/// "-" for null, a string itself (an empty one stays empty), else the compact
/// JSON text (true and false in lower case).
std::string display_value(const Json& value);
/// The display text of `object`'s member `key` ("-" when it has none).
std::string display_member(const Json& object, std::string_view key);

/// The largest span a since duration may reach back, in seconds.
inline constexpr std::int64_t kMaxSinceSeconds = 9'223'372'036'854'775;

/// The instant a since text names: "7d", "12h", "30m", "5s" (trimmed, any
/// case) back from now, else an ISO 8601 instant. The error is the message
/// to print after "error: ". An instant given with more than six fraction
/// digits is rounded up to the next microsecond, which keeps and drops the
/// same row times.
Result<Instant, std::string> parse_since(std::string_view text);

}  // namespace jiv::evals_macro
