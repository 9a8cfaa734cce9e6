#pragma once
// The few readings of a node row and a directory the scans share.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::backlog::drift_scan::detail {

/// The member when it is a string.
inline std::optional<std::string> str_of(const json_text::Json& row, const char* key) {
  auto it = row.is_object() ? row.find(key) : row.end();
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

}  // namespace jiv::backlog::drift_scan::detail
