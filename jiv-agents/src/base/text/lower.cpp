/*
 * Folds case and classifies code points, answering ASCII by plain range checks and leaving the
 * rest to utf8proc's tables. Both Unicode case functions share one template, which takes a
 * byte-wise path for pure ASCII and otherwise decodes, maps and re-encodes one code point at a
 * time. The ASCII functions never consult the tables.
 */
#include "base/text/lower.h"

#include <utf8proc.h>

#include "base/text/text.h"

namespace jiv::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Nearly every text cased here is ASCII, where only the 26 letters change; the
// character tables (large, and cold in a short-lived program) are read only
// for the rest.
template <char From, char To, utf8proc_int32_t (*Map)(utf8proc_int32_t)>
std::string map_case(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= From && c <= From + 25) c = static_cast<char>(c - From + To);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto cp = decode_lenient(s, i);
    // Progress depends on cp.len being at least 1 even for bytes that do not decode.
    if (!cp.valid) {
      out.append(s.substr(i, cp.len));
      i += cp.len;
      continue;
    }
    // Four bytes hold the longest UTF-8 form. The mapped character may differ in length from its
    // source, so i advances by cp.len, not n.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(Map(static_cast<utf8proc_int32_t>(cp.cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += cp.len;
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) { return map_case<'A', 'a', utf8proc_tolower>(s); }

std::string unicode_upper(std::string_view s) { return map_case<'a', 'A', utf8proc_toupper>(s); }

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  // The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    // The ASCII space has already returned true above, so this refuses only other spaces, such as
    // U+00A0.
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace jiv::text
