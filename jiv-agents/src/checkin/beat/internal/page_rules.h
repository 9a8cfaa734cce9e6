#pragma once
// The display rules every section of the check-in page follows, shared by the
// two halves of the page. Absent or ill-typed values never fail a section: each
// rule names its fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkin/records/members.h"
#include "checkin/beat/page.h"

namespace jiv::lead_checkin::page {

/// The member `key` of `object`, or null when absent, `object` is null or no object.
inline const Json* member(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : member_of(*object, key);
}
inline const Json* member(const Json& object, std::string_view key) { return member_of(object, key); }

/// Compact JSON of a present value, "null" for an absent one.
std::string json_rule(const Json* value);

/// The member when a JSON integer that fits a signed 64-bit number; 0 otherwise.
inline std::int64_t signed_count(const Json& object, std::string_view key) {
  return json_text::i64_member(object, key).value_or(0);
}

/// Any JSON number as a double; 0 otherwise.
double real(const Json* value);

/// The string elements of an array, in order; none for a non-array.
std::vector<std::string> string_items(const Json* value);

/// A real with one digit after the point ("0.0", "12.5").
std::string one_decimal(double value);

/// The first reading of that name that failed, or null.
const Reading* first_failed(const std::vector<Reading>& readings, std::string_view name);

/// The value of the first reading of that name; JSON null when there is none.
const Json& value_or_null(const std::vector<Reading>& readings, std::string_view name);

/// Sections 22 to 36: the meters, the closing counts, the comparison with the
/// previous beat and the change line.
void append_meters(const PageInput& in, std::vector<std::string>& out);

}  // namespace jiv::lead_checkin::page
