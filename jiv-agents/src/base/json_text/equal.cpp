/*
 * Compares two JSON values recursively, sending number pairs to a helper, walking containers, and
 * leaving the other kinds to the library's equality.
 */
#include "base/json_text/equal.h"

#include <cstdint>

namespace jiv::json_text {

namespace {

bool number_equal(const Json& a, const Json& b) {
  bool ai = a.is_number_integer(), bi = b.is_number_integer();
  if (ai != bi) return false;
  if (!ai) return a.get<double>() == b.get<double>();
  bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
  if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // With one side signed, the sign test must precede the cast: -1 would otherwise become
  // 18446744073709551615 and equal that unsigned value.
  const Json& u = au ? a : b;
  const Json& s = au ? b : a;
  return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Comes before the type check because signed 5 and unsigned 5 carry different type tags yet are
  // equal.
  if (a.is_number() && b.is_number()) return number_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Sizes already match, so with unique keys, looking up a's members in b is enough.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace jiv::json_text
