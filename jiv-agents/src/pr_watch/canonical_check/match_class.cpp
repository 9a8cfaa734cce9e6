#include "pr_watch/canonical_check/match_class.h"

#include <cstddef>

namespace jiv::sync_canonical {

namespace {

// One "[...]" class at `at` of `pat` against `c`; `len` is the class's length,
// 0 when it has no closing "]" (the "[" is then an ordinary byte).
bool class_matches(std::string_view pat, std::size_t at, unsigned char c, std::size_t& len) {
  std::size_t i = at + 1;
  bool negate = i < pat.size() && pat[i] == '!';
  if (negate) ++i;
  std::size_t first = i;
  bool hit = false;
  while (i < pat.size() && (pat[i] != ']' || i == first)) {
    unsigned char lo = static_cast<unsigned char>(pat[i]);
    if (i + 2 < pat.size() && pat[i + 1] == '-' && pat[i + 2] != ']') {
      unsigned char hi = static_cast<unsigned char>(pat[i + 2]);
      if (lo <= c && c <= hi) hit = true;
      i += 3;
    } else {
      if (lo == c) hit = true;
      ++i;
    }
  }
  if (i >= pat.size()) {
    len = 0;
    return false;
  }
  len = i + 1 - at;
  return hit != negate;
}

}  // namespace

bool match_class(std::string_view name, std::string_view pat) {
  // Since "*" matches every byte, only the latest star needs a way back: a
  // mismatch after it retries with the star taking one byte more. The work is
  // bounded by the product of the lengths, whatever the plan's pattern holds.
  std::size_t n = 0, p = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        star = p++;
        star_n = n;
        continue;
      }
      if (pc == '?') {
        ++n;
        ++p;
        continue;
      }
      std::size_t len = 0;
      if (pc == '[') {
        bool hit = class_matches(pat, p, static_cast<unsigned char>(name[n]), len);
        if (len > 0 && hit) {
          ++n;
          p += len;
          continue;
        }
      }
      if (len == 0 && name[n] == pc) {
        ++n;
        ++p;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace jiv::sync_canonical
