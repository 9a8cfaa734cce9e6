#pragma once
// Field readers shared by the row and document codecs (private to state/registry_*).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/row/registry_entry.h"

namespace jiv::state::codec {

/// Where a reader stands in parsed text: which keys the text repeated at this object.
struct Ctx {
  const detail::DuplicateKeys* dups = nullptr;  ///< null when reading a parsed value
  std::string path;                             ///< path of the object being read
  /// The keys repeated at this object, or null.
  const std::vector<std::string>* repeated() const;
  /// True when the text repeated `key` at this object.
  bool repeats(std::string_view key) const;
  /// The context of a member object or array element.
  Ctx child(std::string_view key) const;
  Ctx child(size_t index) const;
};

/// "duplicate field `{}`".
DecodeError duplicate_field(std::string_view key);
/// "missing field `{}`".
DecodeError missing_field(std::string_view key);
/// A JSON string.
Result<std::string, DecodeError> read_string(const Json& v);
/// A JSON string, or null as absent.
Result<std::optional<std::string>, DecodeError> read_opt_string(const Json& v);
/// A JSON integer (no fraction, no exponent) from 0 to `max`; `expected` names the type ("u32").
Result<uint64_t, DecodeError> read_uint(const Json& v, uint64_t max, std::string_view expected);
/// A JSON array of strings.
Result<std::vector<std::string>, DecodeError> read_string_list(const Json& v);
/// Appends a member to an object without looking for an existing key.
void put(Json& obj, std::string_view key, Json&& value);

}  // namespace jiv::state::codec
