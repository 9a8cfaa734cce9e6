#pragma once
// The process-wide cap on an event's data object, read from the embedded
// events limits document. Producers that fit long texts into one event read
// the cap to bound what they put in.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::events_limits {

/// The data size limits of every event.
struct EventsLimits {
  std::uint64_t max_data_bytes = 0;  ///< largest data object, in bytes of the encoding below
  std::string data_size_encoding;    ///< the measure's name ("compact-json-ascii-v1")
};

/// Why a limits document does not decode.
struct LimitsError {
  std::string text;

  std::string message() const { return text; }
};

/// Decodes a limits document: both keys required, no other key, exact types.
Result<EventsLimits, LimitsError> parse(std::string_view text);

/// The limits of the embedded document, decoded once; a broken document stops
/// the process with "generated events_limits.toml must parse".
const EventsLimits& limits();

/// `limits().max_data_bytes`.
std::uint64_t max_data_bytes();

}  // namespace jiv::events_limits
