/*
 * Works on text as raw bytes: trimming and splitting, checking and repairing UTF-8, substring
 * search, decimal parsing, and escaping for several output forms. Two readings of UTF-8 run side
 * by side: decode_lenient judges shape alone and lets trimming, word splitting and quoting step
 * over bad bytes, while valid_utf8 and utf8_lossy apply the full rules. Searches go through
 * find_from, which narrows the candidates with vector screens from widest to narrowest and hands
 * what is left to a plain loop or the C library. The string_view results of the trimming and
 * splitting functions borrow the caller's bytes, so that text must outlive them. The only state
 * kept between calls is the cached answer of cpu_has_avx2.
 */
#include "base/text/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Turns on the wide screen, whose functions carry their own target attribute. The rest of the code
// is built without assuming AVX2, so a run-time check has to stand before every entry to them.
#define JIV_TEXT_AVX2 1
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define JIV_TEXT_LOADER_CPU 1
#endif
#endif

#include "base/text/lower.h"

namespace jiv::text {

namespace {

// Also the set parse_decimal skips when leading blanks are allowed, so a change here alters which
// numbers are accepted.
constexpr std::string_view kAsciiBlanks = " \t\n\r\v\f";
constexpr std::string_view kLineBlanks = " \t\r\n";

// Narrows the range [b, e) from the front, then from the back. The second loop stops at b, so text
// made only of blanks ends as an empty view and is not walked twice.
std::string_view trim_unicode(std::string_view s) {
  // ASCII bytes, the bulk of what is trimmed, are judged as they are; only a
  // byte above them starts a scalar to decode.
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t b = 0, e = s.size();
  while (b < e) {
    const auto byte = static_cast<unsigned char>(s[b]);
    if (byte < 0x80) {
      if (!ascii_space(byte)) break;
      ++b;
      continue;
    }
    // An invalid byte comes back with its own value, and 0x85 or 0xA0 would then pass for a space.
    // Testing `valid` first keeps such a stray byte in the text.
    auto c = decode_lenient(s, b);
    if (!(c.valid && is_unicode_space(c.cp))) break;
    b += c.len;
  }
  while (e > b) {
    const auto byte = static_cast<unsigned char>(s[e - 1]);
    if (byte < 0x80) {
      if (!ascii_space(byte)) break;
      --e;
      continue;
    }
    // Step back to the start of the last scalar.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    auto c = decode_lenient(s, k);
    // The scalar found must end exactly at e. In C2 A0 80 the step back from the stray 80 lands on
    // C2, which decodes as a two-byte space ending one byte short of e, so the loop stops and the
    // stray byte stays.
    if (!(c.valid && is_unicode_space(c.cp) && k + c.len == e)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string_view trim_set(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  // Nothing but blanks, or an empty text: there is no last character to measure to. The view
  // returned here is a default one and does not point into `s`.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Each failure returns length 1, so a caller that advances by `len` makes progress and looks again
// at the very next byte. A returned length never reaches past the end of `s`.
LenientCodePoint decode_lenient(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  // The count of leading one bits gives the length: 0xE2 is 1110 0010, so shifting right by 4
  // leaves 0xE and the length is 3. A continuation byte or a lead of five or more ones matches no
  // pattern and gives 0.
  size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {b, 1, false};
  // The mask keeps the payload bits of the lead: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4. For
  // E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
  char32_t cp = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return {b, 1, false};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, len, true};
}

std::string_view first_code_points(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t k = 0; end < s.size() && k < n; ++k) end += decode_lenient(s, end).len;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s, Blanks set) {
  switch (set) {
    case Blanks::Ascii:
      return trim_set(s, kAsciiBlanks);
    case Blanks::Line:
      return trim_set(s, kLineBlanks);
    case Blanks::Unicode:
      return trim_unicode(s);
  }
  // Reached only by a value outside the enumerators; the text then comes back untrimmed.
  return s;
}

std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> words;
  // `start` is the beginning of the word being read, or npos between words. Runs of blanks
  // therefore add no empty words.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto cp = decode_lenient(s, i);
    const bool blank = cp.valid && is_unicode_space(cp.cp);
    if (blank && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += cp.len;
  }
  // A word that runs to the end of the text meets no blank to close it, so it is added here.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool is_unicode_space(char32_t c) {
  // The range stops at U+200A because U+200B, the zero width space, does not have the White_Space
  // property.
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t first_invalid_utf8(std::string_view s) {
  // Well-formed text is settled by the fast check; the scalar-by-scalar walk is paid for only when
  // there is a fault to locate.
  if (valid_utf8(s)) return std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const LenientCodePoint cp = decode_lenient(s, i);
    // The lenient decode finds the length and the strict check then judges just those bytes. In
    // "a" followed by ED A0 80 the shape is right, but the surrogate is refused, so the answer is
    // 1.
    if (!cp.valid || !valid_utf8(s.substr(i, cp.len))) return i;
    i += cp.len;
  }
  return std::string_view::npos;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the bulk of what is read, are passed 32 bytes at a time
    // where the instructions exist, then eight at a time.
#if defined(__SSE2__)
    for (; i + 32 <= s.size(); i += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
      // The sign bit of each byte is set exactly when it is not ASCII, so one test of the two
      // halves joined by OR covers all 32 bytes. On a hit `i` stays at the start of the block, and
      // the finer steps below close in on the byte.
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    }
#endif
    for (uint64_t word; i + sizeof word <= s.size(); i += sizeof word) {
      // memcpy reads the word at any alignment. Byte order does not matter, since the mask is the
      // same for each byte.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
    }
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused without reading beyond it.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The shape is right by now, so the value is what remains to judge. C0 AF gives 0x2F, which
    // fits in one byte and is overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives
    // 0x110000, past the last code point.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

namespace {

// Whether the `n` bytes at `a` and `b` are the same. The needles the screens
// look for are mostly short words: their bytes are compared as two words that
// may overlap, not through a call per place the screen lets through.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Compares one word at the front and one that ends at the last byte. The word may be no longer
  // than `n`, and twice its size must reach `n`, or bytes in the middle would go unread. For n =
  // 11 the 8-byte words cover bytes 0-7 and 3-10.
  auto differ = [&](auto word) {
    decltype(word) x, y, u, v;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    std::memcpy(&u, a + n - sizeof u, sizeof u);
    std::memcpy(&v, b + n - sizeof v, sizeof v);
    return ((x ^ y) | (u ^ v)) != 0;
  };
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return !differ(std::uint64_t{});
  if (n >= 4) return !differ(std::uint32_t{});
  if (n >= 2) return !differ(std::uint16_t{});
  return n == 0 || *a == *b;
}

#if defined(JIV_TEXT_AVX2)
// Thirty-two places at a time, on processors that have the instructions, two
// such blocks tested together where sixty-four are left: the place of the
// first whole match, or npos with `at` moved to where fewer than thirty-two
// places are left to screen.
__attribute__((target("avx2"))) inline __m256i passing_wide(const char* at, __m256i first, __m256i last, std::size_t lo,
                                                            std::size_t hi) {
  // Byte k of the result is set when the needle, if it began at at + k, would have the right bytes
  // at both lo and hi. The two loads are offset by lo and hi so that the results line up by
  // starting place.
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + lo));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + hi));
  return _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
}

// The first whole match among the places of `mask` from `from`.
std::size_t first_whole(std::string_view text, std::string_view needle, std::size_t from, std::uint32_t mask) {
  // Clearing the lowest set bit each round visits the candidates in ascending order, so the first
  // whole match is the leftmost one.
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t place = from + static_cast<std::size_t>(__builtin_ctz(mask));
    if (same_bytes(text.data() + place, needle.data(), needle.size())) return place;
  }
  return std::string_view::npos;
}

__attribute__((target("avx2"))) std::size_t screen_wide(std::string_view text, std::string_view needle, std::size_t lo,
                                                        std::size_t hi, std::size_t& at) {
  const __m256i first = _mm256_set1_epi8(needle[lo]);
  const __m256i last = _mm256_set1_epi8(needle[hi]);
  const std::size_t span = needle.size();
  const char* base = text.data();
  // The last place of the block, at + 63, must leave room for the whole needle. That bound also
  // keeps both loads inside the text, since hi is less than span.
  for (; at + span + 63 <= text.size(); at += 64) {
    const __m256i p = passing_wide(base + at, first, last, lo, hi);
    const __m256i q = passing_wide(base + at + 32, first, last, lo, hi);
    const __m256i either = _mm256_or_si256(p, q);
    if (_mm256_testz_si256(either, either)) continue;
    // The lower half goes first; otherwise a match in the upper half could be returned ahead of an
    // earlier one.
    for (std::size_t half = 0; half < 2; ++half) {
      const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(half == 0 ? p : q));
      if (auto place = first_whole(text, needle, at + 32 * half, mask); place != std::string_view::npos) return place;
    }
  }
  for (; at + span + 31 <= text.size(); at += 32) {
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(passing_wide(base + at, first, last, lo, hi)));
    if (auto place = first_whole(text, needle, at, mask); place != std::string_view::npos) return place;
  }
  return std::string_view::npos;
}
#endif

// The first place at or after `at` where the non-empty `needle` occurs. Where
// the instructions exist, sixteen places at a time are screened by two of the
// needle's bytes, its first and last that are not quotes (JSON text is full of
// quotes), and only the places that pass are compared whole; the rest of the
// text, and every text elsewhere, the C library searches.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t at) {
  // `needle` must not be empty, as needle.size() - 1 below would wrap. Callers deal with the empty
  // needle themselves.
  if (needle.size() > text.size()) return std::string_view::npos;
#if defined(__SSE2__)
  // For the needle "user" with its quotes, lo ends at 1 and hi at 4, so places are screened by u
  // and r. A needle with fewer than two bytes left between its outer quotes has lo equal to hi and
  // goes to the plain search.
  std::size_t lo = 0, hi = needle.size() - 1;
  while (lo < hi && needle[lo] == '"') ++lo;
  while (hi > lo && needle[hi] == '"') --hi;
  if (needle.size() >= 2 && lo < hi) {
#if defined(JIV_TEXT_AVX2)
    if (cpu_has_avx2())
      if (auto place = screen_wide(text, needle, lo, hi, at); place != std::string_view::npos) return place;
#endif
    // After a wide screen without a match, `at` already stands past the places it ruled out, so
    // this loop takes up only the remainder.
    const __m128i first = _mm_set1_epi8(needle[lo]);
    const __m128i last = _mm_set1_epi8(needle[hi]);
    const std::size_t span = needle.size();
    for (; at + span + 15 <= text.size(); at += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + lo));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + hi));
      for (unsigned mask = static_cast<unsigned>(
               _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
           mask != 0; mask &= mask - 1) {
        const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
        if (same_bytes(text.data() + place, needle.data(), span)) return place;
      }
    }
  }
#endif
  // Needed both after the screens, which move `at`, and for find_all, whose next start may leave
  // less text than the needle is long.
  if (at + needle.size() > text.size()) return std::string_view::npos;
  // The few places a screen leaves are compared in place: the library's
  // search costs more to set up than they take.
  if (at > 0 && text.size() - at < 64) {
    for (; at + needle.size() <= text.size(); ++at)
      if (text[at] == needle[0] && std::memcmp(text.data() + at, needle.data(), needle.size()) == 0) return at;
    return std::string_view::npos;
  }
  // Searches from `at`, but the hit is measured from the start of the text, so that callers get an
  // index into the whole.
  const void* hit = ::memmem(text.data() + at, text.size() - at, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

bool contains(std::string_view text, std::string_view needle) {
  return needle.empty() || find_from(text, needle, 0) != std::string_view::npos;
}

std::vector<std::size_t> find_all(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> out;
  // An empty needle would break the precondition of find_from.
  if (needle.empty()) return out;
  // Resuming one byte after a match, not after its end, is what finds overlaps: "aa" in "aaa"
  // gives 0 and 1.
  for (std::size_t at = find_from(text, needle, 0); at != std::string_view::npos; at = find_from(text, needle, at + 1))
    out.push_back(at);
  return out;
}

std::size_t utf8_incomplete_tail(std::string_view s) {
  // Three bytes back are enough, since a character has at most four and a cut one lacks at least
  // one. For "a" E2 96, the byte 96 is passed over, then E2 needs 3 but only 2 are there, so the
  // answer is 2.
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // C0, C1 and bytes from F5 up cannot begin a well-formed character, so they need only
    // themselves and are not held back.
    const std::size_t need = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch like any other
  // value of its size.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // A first estimate only: one bad byte becomes three, so the output can outgrow it.
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need = 0;
    // The bounds for the second byte, narrowed below for certain leads. This is where overlong
    // forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4) are shut out, with no need to
    // compute the code point.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0)
      need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      need = 2;
    else if (c == 0xED)
      need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      need = 2;
    else if (c == 0xF0)
      need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else if (c == 0xF4)
      need = 3, hi = 0x8F;
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Ends as the number of bytes accepted, lead included; need + 1 means the sequence is
    // complete.
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      unsigned char cc = b[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips only the accepted prefix. A cut-off E2 82 gives one replacement for two bytes, while
      // in E0 80 AF the 80 is already out of range, so each of the three bytes gets its own.
      i += j;
    }
  }
  return out;
}

template <class Int>
std::optional<Int> parse_decimal(std::string_view t, DecimalForm form) {
  if (form.leading_blanks) {
    size_t b = t.find_first_not_of(kAsciiBlanks);
    t.remove_prefix(b == std::string_view::npos ? t.size() : b);
  }
  bool negative = false;
  if (!t.empty() && t[0] == '+' && form.plus) {
    t.remove_prefix(1);
  } else if (!t.empty() && t[0] == '-' && form.minus && std::is_signed_v<Int>) {
    negative = true;
    t.remove_prefix(1);
  }
  // Tested after blanks and sign are removed, so "+" alone and text of blanks alone are refused as
  // well.
  if (t.empty()) return std::nullopt;
  // The magnitude is gathered unsigned; a negative number may reach one past the
  // positive limit (the type's minimum).
  using U = std::make_unsigned_t<Int>;
  const U limit = static_cast<U>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
  U v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    U d = static_cast<U>(ch - '0');
    // Tests v * 10 + d against the limit without computing it, so nothing wraps. For uint32_t with
    // v = 429496729, the digit 5 passes, since (4294967295 - 5) / 10 is 429496729, and the digit 6
    // is refused, since the quotient drops to 429496728.
    if (v > (limit - d) / 10) return std::nullopt;
    v = static_cast<U>(v * 10 + d);
  }
  if (!negative) return static_cast<Int>(v);
  // Zero must leave here, because v - 1 below would wrap.
  if (v == 0) return Int{0};
  // Goes by way of v - 1 because the magnitude of the minimum does not fit in `Int`. For 2^63 it
  // negates 2^63 - 1 and subtracts one more, giving INT64_MIN without signed overflow.
  return static_cast<Int>(-static_cast<Int>(v - 1) - 1);
}

// The template body lives in this source, so a further type needs a line here and its extern
// declaration in the header.
template std::optional<uint32_t> parse_decimal<uint32_t>(std::string_view, DecimalForm);
template std::optional<uint64_t> parse_decimal<uint64_t>(std::string_view, DecimalForm);
template std::optional<int64_t> parse_decimal<int64_t>(std::string_view, DecimalForm);

std::optional<int32_t> parse_pid(std::string_view t, DecimalForm form) {
  form.minus = false;
  auto n = parse_decimal<uint32_t>(t, form);
  // 2147483648 fits the unsigned type it was parsed as, but not the signed one returned.
  if (!n || *n > static_cast<uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::string debug_quoted(std::string_view s, QuoteReach reach) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // `continue` in these cases moves the for loop on, so the short escapes never reach the
    // general test below.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    const LenientCodePoint cp = decode_lenient(s, i);
    // In the Controls reach an invalid byte passes because its value is at least 0x80. In the
    // other reach `valid` has to be tested, or a stray byte would be judged as the code point of
    // the same number.
    const bool escaped =
        reach == QuoteReach::Controls ? cp.cp < 0x20 || cp.cp == 0x7F : cp.valid && !is_printable(cp.cp);
    if (escaped) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp.cp));
      out += buf;
    } else {
      out.append(s.substr(i, cp.len));
    }
    i += cp.len;
  }
  out += '"';
  return out;
}

namespace {
template <typename Text>
std::string joined(const std::vector<Text>& items, std::string_view sep) {
  // Adds up the exact length so that one reservation serves. The empty list is set apart because
  // size() - 1 would wrap.
  std::size_t size = items.empty() ? 0 : sep.size() * (items.size() - 1);
  for (const auto& item : items) size += item.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}
}  // namespace

std::string join(const std::vector<std::string>& items, std::string_view sep) { return joined(items, sep); }
std::string join(const std::vector<std::string_view>& items, std::string_view sep) { return joined(items, sep); }

std::string canonical_scope(std::string_view scope) {
  std::vector<std::string_view> members;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = scope.find(',', start);
    std::string_view piece =
        scope.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = trim(piece, Blanks::Unicode);
    if (!piece.empty()) members.push_back(piece);
    // Leaves only after the piece has been handled, so the text after the last comma, or a scope
    // with no comma, still counts.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // std::unique drops only equal neighbours, so the sort has to come first: " b , a,,a " gives b,
  // a, a, then a, a, b, then "a,b".
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i];
  }
  return out;
}

std::string python_repr(std::string_view s, PyQuotes quotes, bool escape_quote) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // A text with both kinds of quote takes single quotes and has its single quotes escaped below.
  char q = (quotes == PyQuotes::Choose && has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (escape_quote && c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += ch;
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
          // U+0080 to U+009F, the C1 controls, which Python does not print either.
          char buf[8];
          // For the lead C2 the continuation byte equals the code point, so C2 9B is written \x9b.
          // The increment consumes that second byte, which would otherwise be copied out on the
          // next round.
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[++i]));
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += q;
  return out;
}

std::string hex_lower(const void* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* b = static_cast<const unsigned char*>(bytes);
  // Sized in full at the start, so each byte writes its two digits by index; n = 0 gives an empty
  // string.
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 0xf];
  }
  return out;
}

// find_from must ask this before it enters the wide screen, since running AVX2 instructions on a
// processor without them ends the program. The answer is worked out on the first call and kept.
bool cpu_has_avx2() {
#if defined(JIV_TEXT_LOADER_CPU)
  // What the C library's loader found at start (instructions and the system saving
  // their registers), read without a probe of our own: __builtin_cpu_supports
  // links libgcc's probe, a constructor that runs cpuid before main in every program.
  static const bool yes = CPU_FEATURE_ACTIVE(AVX2);
  return yes;
#elif defined(JIV_TEXT_AVX2)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is looked at once, so the & of an entity written here is not escaped
  // again. Text that already holds entities is escaped a second time: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}


std::string percent_encode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  // Taken as unsigned so that the shift below gives an index from 0 to 15 for bytes above 0x7F
  // too.
  for (unsigned char c : bytes) {
    // `keep` is consulted only for ASCII, so each byte of a multi-byte character is encoded
    // whatever it holds: C3 A9 becomes %C3%A9.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' ||
                       (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace jiv::text
