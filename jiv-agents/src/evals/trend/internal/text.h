#pragma once
// The text pieces the readings' text forms share.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"

namespace jiv::evals_trend::internal {

/// A list of task ids as a JSON array.
inline json_text::Json ids_json(const std::vector<std::string>& ids) {
  json_text::Json out = json_text::Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

/// A value as JSON text, as the text forms print counts, flags and medians.
inline std::string json_of(const json_text::Json& v) { return json_text::compact_dumps(v); }

/// A fraction times 100 with `decimals` decimals (a missing or non-number value reads as 0).
inline std::string percent(const json_text::Json& fraction, int decimals) {
  const double x = fraction.is_number() ? fraction.get<double>() : 0.0;
  return fmt::format("{:.{}f}", x * 100.0, decimals);
}

/// A delta with its sign always shown and two decimals.
inline std::string signed_delta(const json_text::Json& delta) {
  return fmt::format("{:+.2f}", delta.is_number() ? delta.get<double>() : 0.0);
}

/// The texts of a list joined by ", " (a non-text item as JSON).
inline std::string joined(const json_text::Json& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item.is_string() ? item.get<std::string>() : json_of(item);
  }
  return out;
}

}  // namespace jiv::evals_trend::internal
