#pragma once
// The member reads and the error printer the health monitor's units share.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::backlog::triage_health::detail {

using Json = json_text::Json;

/// The text member `key` of an object, or nothing.
inline const std::string* text_at(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

/// An integer that fits a signed 64-bit value, or nothing.
inline std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(v.get<int64_t>())
                                                                  : std::nullopt;
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

/// The member `key` of an object read by `as_i64`.
inline std::optional<int64_t> i64_at(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  return it == o.end() ? std::nullopt : as_i64(*it);
}

/// Writes `text` to stderr as it stands.
inline void err_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

/// How long a history or throttle rewrite waits for another one: each holds its
/// lock for one read and one rename.
inline constexpr std::chrono::seconds kFileLockWait{30};

}  // namespace jiv::backlog::triage_health::detail
