/*
 * Two tolerant readers of a JSON object, one for strings and one for counts, that answer a
 * mismatch with an empty result instead of an exception.
 */
#include "review/publish/fields.h"

#include <nlohmann/json.hpp>

namespace jiv::publish_review::fields {

std::string text(const nlohmann::ordered_json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> count(const nlohmann::ordered_json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Integers stored as signed pass when not negative: 7 does, -1 does not.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace jiv::publish_review::fields
