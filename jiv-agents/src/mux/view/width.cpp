/*
 * Measures, cuts, pads and wraps UTF-8 text by terminal columns instead of bytes. The routines
 * step through the text one decoded character at a time and add up char_cols, so cuts fall between
 * characters. Clipping and padding keep the source bytes, while wrapping goes through code_points
 * and encodes again, so undecodable bytes come out of it as U+FFFD.
 */
#include "mux/view/width.h"

#include <utf8proc.h>

#include "base/text/text.h"

namespace jiv::chrome {

namespace {
bool is_space(char32_t c) { return text::is_unicode_space(c); }
}  // namespace

char32_t next_multibyte_code_point(std::string_view s, size_t& i) {
  const auto cp = text::decode_lenient(s, i);
  // Moves on even when decoding failed; the loops over a text rely on this to reach its end.
  i += cp.len;
  return cp.valid ? cp.cp : U'\uFFFD';
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

size_t table_char_cols(char32_t c) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 1 ? 1 : static_cast<size_t>(w);
}

size_t str_cols(std::string_view s) {
  // An undecodable byte counts one column, as U+FFFD does.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += char_cols(next_code_point(s, i));
  return n;
}

bool legacy_wide(char32_t c) { return (c >= 0x2630 && c <= 0x2637) || c == 0xFF2A; }

size_t legacy_str_cols(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    n += legacy_wide(cp.cp) ? 2 : char_cols(cp.cp);
    i += cp.len;
  }
  return n;
}

std::string clip(std::string_view s, size_t width) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    size_t w = char_cols(cp.cp);
    if (used + w > width) break;
    used += w;
    i += cp.len;
  }
  return std::string(s.substr(0, i));
}

std::string clip_tail(std::string_view s, size_t width) {
  size_t total = str_cols(s);
  if (total <= width) return std::string(s);
  // Signed, since dropping a wide character can overshoot to -1. Cutting "漢字ab" (6 columns) to 3
  // takes the excess from 3 to 1 to -1 and leaves "ab", one column short of the width.
  long excess = static_cast<long>(total - width);
  size_t i = 0;
  while (i < s.size() && excess > 0) {
    auto cp = text::decode_lenient(s, i);
    excess -= static_cast<long>(char_cols(cp.cp));
    i += cp.len;
  }
  return std::string(s.substr(i));
}

std::string fit_ellipsis(std::string_view s, size_t width) {
  if (str_cols(s) <= width) return std::string(s);
  // One column is held back for the ellipsis; the test for 0 keeps the subtraction from wrapping.
  return clip(s, width == 0 ? 0 : width - 1) + "…";
}

std::string pad_to(std::string_view s, size_t width) {
  std::string out(s);
  size_t w = str_cols(s);
  if (w < width) out.append(width - w, ' ');
  return out;
}

void wrap_line(std::string_view s, size_t width, std::vector<std::string>& out) {
  if (width == 0) width = 1;
  if (s.empty()) {
    out.emplace_back();
    return;
  }
  std::u32string cps = code_points(s);
  std::string line;
  size_t line_w = 0;
  bool any = false;
  size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && is_space(cps[i])) ++i;
    if (i >= cps.size()) break;
    size_t j = i, word_w = 0;
    while (j < cps.size() && !is_space(cps[j])) word_w += char_cols(cps[j++]);
    any = true;
    // The 1 is the joining space. At width 6, "ab" and "cde" fill a line exactly; at width 5 "cde"
    // starts a new one.
    if (!line.empty() && line_w + 1 + word_w <= width) {
      line += ' ';
      line_w += 1;
    } else if (!line.empty()) {
      out.push_back(std::move(line));
      line.clear();
      line_w = 0;
    }
    for (size_t k = i; k < j; ++k) {
      size_t w = char_cols(cps[k]);
      // Breaks words wider than a line: "abcdef" at width 4 gives "abcd" and "ef", and "ef" stays
      // open for the next word. The check for an empty line lets a wide character at width 1 take
      // a line of its own without an empty line before it.
      if (!line.empty() && line_w + w > width) {
        out.push_back(std::move(line));
        line.clear();
        line_w = 0;
      }
      text::append_utf8(line, cps[k]);
      line_w += w;
    }
    i = j;
  }
  if (any) out.push_back(std::move(line));
}

}  // namespace jiv::chrome
