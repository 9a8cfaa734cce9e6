#pragma once
// Display widths, the one rule every screen routine measures with: a character
// counts its East Asian display width, at least 1, so controls and zero-width
// characters count 1 and wide characters 2. The sideline's legacy rows count the
// trigram glyphs wide as well, by their own rule.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::chrome {

/// The columns of a character the table must be asked about.
size_t table_char_cols(char32_t c);
/// The columns of one character: max(1, its display width).
inline size_t char_cols(char32_t c) {
  // Nothing below U+1100 is wide, and the box-drawing and block characters every
  // border is made of are narrow: the common cases skip the table look-up.
  if (c < 0x1100 || (c >= 0x2500 && c <= 0x259F)) return 1;
  return table_char_cols(c);
}
/// The columns of a UTF-8 text.
size_t str_cols(std::string_view s);
/// The columns of a text in the legacy sideline rule: U+2630-U+2637 and U+FF2A count 2.
size_t legacy_str_cols(std::string_view s);

/// The characters the legacy width counts two columns wide: the trigrams and U+FF2A.
bool legacy_wide(char32_t c);

/// The longest prefix that fits in `width` columns.
std::string clip(std::string_view s, size_t width);
/// The text with leading characters dropped until the rest fits.
std::string clip_tail(std::string_view s, size_t width);
/// The text when it fits, else a prefix and "…" within `width`.
std::string fit_ellipsis(std::string_view s, size_t width);
/// The text padded with spaces to `width` columns; never shortened.
std::string pad_to(std::string_view s, size_t width);

/// Appends the text's lines wrapped at `width` columns (0 is 1): words joined by
/// one space, a word wider than the line broken between characters; an empty
/// text gives one empty line and a text of white space none.
void wrap_line(std::string_view s, size_t width, std::vector<std::string>& out);

/// A character as it may reach the terminal: the C0 controls, DEL and the C1
/// controls U+0080-U+009F become U+FFFD, since outside text (agent tails, names,
/// titles) could otherwise move the cursor, retitle the terminal or write its
/// clipboard.
inline char32_t safe_char(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) ? U'\uFFFD' : c; }

/// The code points of a UTF-8 text (bytes that do not decode as U+FFFD).
std::u32string code_points(std::string_view s);
/// The code point at byte `i` of a UTF-8 text as `code_points` reads it, with `i` moved past it.
char32_t next_multibyte_code_point(std::string_view s, size_t& i);
/// The code point at byte `i` (`i` < the size) as `code_points` reads it, with `i` moved past it.
inline char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_multibyte_code_point(s, i);
}

}  // namespace jiv::chrome
