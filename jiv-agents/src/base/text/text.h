#pragma once
// Small text services every area shares: trimming, strict UTF-8 checks and the
// one decimal parser. Each keeps the exact forms its callers accept, chosen by
// options rather than by a private copy in the caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::text {

/// Which characters `trim` removes.
enum class Blanks {
  Ascii,  ///< " \t\n\r\v\f" (the C locale's isspace)
  Line,   ///< " \t\r\n" only
  /// Unicode White_Space, decoded leniently: a byte that does not start a well-shaped
  /// sequence is never a blank, so invalid text is kept as it is.
  Unicode,
};

/// `s` without leading and trailing blanks of the given set.
std::string_view trim(std::string_view s, Blanks set = Blanks::Ascii);

/// One code point decoded by shape only (lead byte and continuation bytes, no
/// overlong or surrogate checks). A byte that does not start a well-shaped
/// sequence comes back as itself with `valid` false and length 1, so that callers
/// can pass invalid text on untouched.
struct LenientCodePoint {
  char32_t cp;
  size_t len;
  bool valid;
};

/// The code point starting at `s[i]` (`i` < `s.size()`), decoded leniently.
LenientCodePoint decode_lenient(std::string_view s, size_t i);

/// The first `n` code points of `s` as decode_lenient counts them (an invalid
/// byte counts as one), never splitting a sequence.
std::string_view first_code_points(std::string_view s, size_t n);

/// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// The words of `s` between runs of Unicode white space (no shell quoting); an
/// invalid byte is part of a word.
std::vector<std::string_view> unicode_words(std::string_view s);

/// True when `s` is well-formed UTF-8: no overlong forms, surrogates, truncated
/// sequences or code points past U+10FFFF.
bool valid_utf8(std::string_view s);

/// The index of the first byte that does not begin a well-formed UTF-8
/// sequence, or npos when the whole text is UTF-8: where a decoder's report says
/// the text went wrong.
std::size_t first_invalid_utf8(std::string_view s);

/// Whether `needle` occurs in `text` (an empty needle always does). For filters
/// run on every line of a long log: a needle opening with a character as common
/// as a quote is found without stopping at each one.
bool contains(std::string_view text, std::string_view needle);

/// Every place where `needle` occurs in `text`, overlapping ones too, in
/// ascending order; none for an empty needle.
std::vector<std::size_t> find_all(std::string_view text, std::string_view needle);

/// `bytes` with every byte outside the unreserved set (ASCII letters, digits,
/// `-`, `.`, `_`, `~`) and outside `keep` written as %XX in upper-case hex.
std::string percent_encode(std::string_view bytes, std::string_view keep = {});

/// `s` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

/// How many bytes at the end of `s` begin a UTF-8 character that `s` cuts
/// short (0 to 3): what a reader of chunks cut anywhere holds for the next one.
std::size_t utf8_incomplete_tail(std::string_view s);

/// `cp` appended to `out` in UTF-8; a surrogate or a value past U+10FFFF, which
/// has no UTF-8 form, as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

/// The forms `parse_decimal` accepts besides plain digits 0-9.
struct DecimalForm {
  bool plus = true;             ///< one leading "+"
  bool minus = false;           ///< one leading "-" (signed types only)
  bool leading_blanks = false;  ///< Ascii blanks before the sign
};

/// A whole-text decimal number of type `Int` (uint32_t, uint64_t or int64_t):
/// nothing when the text is empty, holds anything else, or does not fit.
template <class Int>
std::optional<Int> parse_decimal(std::string_view t, DecimalForm form = {});

extern template std::optional<uint32_t> parse_decimal<uint32_t>(std::string_view, DecimalForm);
extern template std::optional<uint64_t> parse_decimal<uint64_t>(std::string_view, DecimalForm);
extern template std::optional<int64_t> parse_decimal<int64_t>(std::string_view, DecimalForm);

/// A process id written as an unsigned decimal (`form` as for `parse_decimal`),
/// at most 2^31-1, the largest the kernel's signed pid can hold; nothing for a
/// larger one, which names no process and, turned into a pid, would wrap to a
/// negative one (a process group, or every process). Zero passes: callers that
/// refuse it say so in their own words.
std::optional<int32_t> parse_pid(std::string_view t, DecimalForm form = {});

/// Which characters `debug_quoted` writes as \u{hex}.
enum class QuoteReach {
  Controls,  ///< the ASCII controls and DEL; every other byte as it is
  /// also every character that does not print: C1 controls, format characters,
  /// separators other than the space, surrogates, private-use, unassigned and
  /// noncharacter code points; bytes that are not UTF-8 as they are
  NonPrintable,
};

/// The text in double quotes as error messages show a value: `"` and `\` escaped,
/// TAB, CR, LF and NUL as \t \r \n \0, the other characters of `reach` as \u{hex}.
std::string debug_quoted(std::string_view s, QuoteReach reach = QuoteReach::Controls);

/// A scope's members (split at ",", trimmed of Unicode white space, empty ones
/// dropped) sorted by bytes, de-duplicated and joined with ","; the empty text
/// for a scope without members.
std::string canonical_scope(std::string_view scope);

/// The texts with `sep` between each two.
std::string join(const std::vector<std::string>& items, std::string_view sep);
std::string join(const std::vector<std::string_view>& items, std::string_view sep);

/// How python_repr picks its quotes.
enum class PyQuotes {
  Choose,  ///< as Python does: double quotes when the text holds a single quote and no double one
  Single,  ///< always single quotes
};

/// The text as a Python string literal: \\ \t \n \r and the quote in use escaped,
/// other controls, DEL and the C1 controls U+0080 to U+009F as \xHH, every other
/// byte as it is. Messages that only
/// need the value readable leave quotes inside it unescaped (`escape_quote`).
std::string python_repr(std::string_view s, PyQuotes quotes = PyQuotes::Choose, bool escape_quote = true);

/// Each of the `n` bytes at `bytes` as two lower-case hexadecimal digits, in order.
std::string hex_lower(const void* bytes, std::size_t n);

/// Whether the processor runs AVX2 instructions and the system keeps their
/// registers: the gate of the wide scans here and in JSON text. False where the
/// build has no such scans.
bool cpu_has_avx2();

/// The text for HTML text and attribute context: & < > " ' as entities (the
/// apostrophe as "&#x27;"), every other byte unchanged.
std::string html_escape(std::string_view s);

}  // namespace jiv::text
