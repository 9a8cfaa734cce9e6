#pragma once
// Small arithmetic and text cuts the validity leg's files share.

#include <cstddef>
#include <cstdint>
#include <string>

namespace jiv::backlog::validity::common {

inline constexpr std::int64_t kDayMs = 86'400'000;

/// Division rounding toward negative infinity.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

/// The first `n` characters of UTF-8 text, never cutting one; `cut` tells whether more followed.
inline std::string first_chars(const std::string& s, std::size_t n, bool* cut = nullptr) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  if (cut) *cut = i < s.size();
  return s.substr(0, i);
}

/// The mark a cut text ends with.
inline constexpr const char* kTruncated = "\xe2\x80\xa6[truncated]";

}  // namespace jiv::backlog::validity::common
