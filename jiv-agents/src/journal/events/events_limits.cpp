/*
 * Decodes the TOML limits document strictly and keeps the embedded one for the life of the
 * process. parse() hands a bad document back to its caller as an error, while limits() treats that
 * error as fatal; max_data_bytes() goes through limits(), so the first call of either one does the
 * decoding.
 */
#include "journal/events/events_limits.h"

#include <cstdio>
#include <cstdlib>

#include <toml++/toml.h>

namespace jiv::embedded {
extern const std::string_view events_limits_toml;
}

namespace jiv::events_limits {

Result<EventsLimits, LimitsError> parse(std::string_view text) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Err(LimitsError{std::string(e.description())});
  }
  EventsLimits l;
  // Presence is tracked apart from the values, because 0 and an empty string are accepted and look
  // just like the defaults.
  bool have_max = false, have_enc = false;
  for (auto&& [key, value] : t) {
    if (key == "max_data_bytes") {
      auto v = value.as_integer();
      // The sign is checked before the cast, which would turn -1 into 18446744073709551615, in
      // effect no cap.
      if (!v || v->get() < 0) return Err(LimitsError{"max_data_bytes must be a non-negative integer"});
      l.max_data_bytes = static_cast<std::uint64_t>(v->get());
      have_max = true;
    } else if (key == "data_size_encoding") {
      auto v = value.as_string();
      if (!v) return Err(LimitsError{"data_size_encoding must be a string"});
      l.data_size_encoding = v->get();
      have_enc = true;
    } else {
      return Err(LimitsError{"unknown field `" + std::string(key.str()) + "`"});
    }
  }
  if (!have_max) return Err(LimitsError{"missing field `max_data_bytes`"});
  if (!have_enc) return Err(LimitsError{"missing field `data_size_encoding`"});
  return l;
}

const EventsLimits& limits() {
  static const EventsLimits l = [] {
    auto r = parse(embedded::events_limits_toml);
    if (!r) {
      std::fputs("generated events_limits.toml must parse\n", stderr);
      std::abort();
    }
    return std::move(*r);
  }();
  return l;
}

std::uint64_t max_data_bytes() { return limits().max_data_bytes; }

}  // namespace jiv::events_limits
