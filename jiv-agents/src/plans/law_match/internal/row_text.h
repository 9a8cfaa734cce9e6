#pragma once
// The text under a key of a stored row, as the law readers take it.

#include <string>

#include <nlohmann/json.hpp>

namespace jiv::law_match::internal {

/// The string at `key` of `row`; empty when absent or not a string.
inline std::string row_text(const nlohmann::ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace jiv::law_match::internal
