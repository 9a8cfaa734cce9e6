#pragma once
// The small row and text readings the update verb's files share.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::backlog::update_cli::detail {

using json_text::Json;

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

inline std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

/// The row's "id" text, or the empty text.
inline std::string id_of(const Json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::optional<std::string> text_at(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// An integer that fits a signed 64-bit value.
inline bool is_i64(const Json& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

inline void print_line(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
}

}  // namespace jiv::backlog::update_cli::detail
