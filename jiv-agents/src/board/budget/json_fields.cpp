/*
 * Reads loosely typed JSON fields into plain C++ values, with a fallback where the type does not
 * fit: nullopt from s_str, 0 from as_int. As 0 is also a valid number, a caller of as_int cannot
 * tell a bad field from a real zero.
 */
#include "board/budget/json_fields.h"

#include <charconv>

namespace jiv::org_board {

using json_text::Json;

std::optional<std::string> s_str(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t as_int(const Json& value) {
  // Tested first because is_number_integer is true for unsigned values too, and one above
  // INT64_MAX would not survive being read as signed.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return 0;
  std::string_view s = value.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Digits only after one sign: from_chars would take a second '-' itself.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // ec catches digits too large for 64 bits; the end check refuses trailing text, so "12x" gives 0
  // and not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" has magnitude INT64_MAX + 1,
    // which no positive int64_t can hold to be negated, so INT64_MIN is returned directly.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
    return mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  const std::int64_t n = static_cast<std::int64_t>(mag);
  return n;
}

}  // namespace jiv::org_board
