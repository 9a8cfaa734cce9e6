#pragma once
// Small helpers the update's sources share.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace jiv::doctor_update::detail {

/// The prefix of the update's own lines.
inline constexpr const char* kPrefix = "jiv doctor update: ";

/// `s` without surrounding white space.
std::string trimmed(std::string_view s);

/// The first line of `s` that is not blank, trimmed; empty when there is none.
std::string first_line(std::string_view s);

/// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n);

/// The last line of `s` that is not blank, trimmed; empty when there is none.
std::string last_line(std::string_view s);

/// True when `p` is a regular file (links followed).
inline bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace jiv::doctor_update::detail
