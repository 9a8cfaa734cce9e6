/*
 * Cuts trimmed lines and leading characters out of text such as command output, returning copies
 * and keeping no state.
 */
#include "install/doctor_update/internal/common.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::doctor_update::detail {

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

std::string first_line(std::string_view s) {
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string line = trimmed(s.substr(at, nl - at));
    if (!line.empty()) return line;
    at = nl + 1;
  }
  return {};
}

std::string last_line(std::string_view s) {
  size_t end = s.size();
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : s.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string line = trimmed(s.substr(begin, end - begin));
    if (!line.empty()) return line;
    if (begin == 0) return {};
    // Drops the newline before this blank line. For "a\n\n" the end goes 3, 2, 1, and the third
    // pass finds "a".
    end = begin - 1;
  }
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t at = 0, count = 0;
  while (at < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    // The lead byte gives the length of the character: 0xC3 starts two bytes, so one step passes
    // both. The clamp below covers a sequence cut off at the end.
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(at, s.size()));
}

}  // namespace jiv::doctor_update::detail
