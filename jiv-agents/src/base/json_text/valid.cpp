/*
 * Decides whether a text is one JSON value by recursive descent over its bytes, building nothing.
 * `is_valid` makes a Checker, whose `whole` calls `value`; that picks a method by the first byte,
 * and `object` and `array` call back into `value` for what they hold. The methods share one
 * cursor, `p_`, which only moves forward, and a false from one of them ends the whole check, so
 * none restores the cursor on failure.
 */
#include "base/json_text/valid.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_text/json_text.h"

namespace jiv::json_text {

namespace {

// Bytes a string holds as they are: not a quote, a backslash, a control
// character or the start of a multi-byte sequence.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    // 0x7f counts as plain, since JSON bars only the control characters below 0x20. Entries from
    // 0x80 up stay false, so those bytes reach `multibyte`.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Checker {
 public:
  explicit Checker(std::string_view t)
      : p_(reinterpret_cast<const unsigned char*>(t.data())), end_(p_ + t.size()) {}

  bool whole() {
    skip_blanks();
    if (!value(0)) return false;
    skip_blanks();
    // Anything left after the value makes the text invalid: "[1][2]" stops here with the second
    // array unread.
    return p_ == end_;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;

  void skip_blanks() {
    while (p_ < end_ && blank(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    // The length is tested once, so the loop can read without looking at `end_`. What follows the
    // word is left to the caller: in "nulll" the last letter is rejected by `whole`.
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    for (char c : word) {
      if (*p_++ != static_cast<unsigned char>(c)) return false;
    }
    return true;
  }

  bool value(std::size_t depth) {
    // True for an empty or blank text, and for one cut off after a comma or a colon.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Stray bytes end up here too: in "[1,]" the bracket after the comma is taken for a number
      // and fails on its first byte.
      default: return number();
    }
  }

  bool object(std::size_t depth) {
    // The outermost container has depth 1, so `kMaxDepth` levels pass and one more fails before
    // going deeper, which also bounds the recursion on the stack.
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_blanks();
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      skip_blanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_blanks();
      if (!value(depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool array(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skip_blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_blanks();
      if (!value(depth)) return false;
      skip_blanks();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Four hex digits after "\u".
  bool code_unit(unsigned* out) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(*p_++);
      if (h < 0) return false;
      // For "00e9" v goes 0, 0, 14, 233; four digits give at most 0xFFFF.
      v = v * 16 + static_cast<unsigned>(h);
    }
    *out = v;
    return true;
  }

  bool escape() {
    if (p_ == end_) return false;
    unsigned char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': {
        unsigned u = 0;
        if (!code_unit(&u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low half alone
        if (u < 0xD800 || u > 0xDBFF) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        unsigned low = 0;
        return code_unit(&low) && low >= 0xDC00 && low <= 0xDFFF;
      }
      default: return false;
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes.
  bool multibyte() {
    unsigned char c = *p_;
    std::size_t n;
    // Range of the second byte, the only one that depends on the lead. The narrower ranges below
    // bar overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) < n + 1) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += n + 1;
    return true;
  }

  // Skips the plain bytes of a string sixteen (else eight) at a time: a block
  // is plain when no byte of it is a quote, a backslash, below 0x20 or above 0x7f.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed, a byte above 0x7f is below 0x20 too.
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmplt_epi8(v, space));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        // Bit k of the mask stands for byte k, so the trailing zeros count the plain bytes before
        // the first special one: a quote at offset 5 moves `p_` by 5.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      // `(x - kOnes) & ~x` sets the high bit of a zero byte, which marks quotes in q and
      // backslashes in b; the third term marks bytes below 0x20, and w itself those above 0x7f. A
      // borrow can also mark a plain byte, but only above one that is special already, so the test
      // tells whether a block has a special byte, not where. The byte loop below finds the place.
      std::uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w;
      if ((special & kHighs) != 0) break;
      p_ += 8;
    }
    while (p_ < end_ && kPlain.plain[*p_]) ++p_;
  }

  // Expects `p_` on the opening quote, which both callers have tested, and leaves it past the
  // closing one.
  bool string() {
    ++p_;
    while (true) {
      skip_plain();
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (!multibyte()) {
        return false;
      }
    }
  }

  bool number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // No digit is read after a leading zero, so in "01" the 1 is left over and the caller rejects
    // it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    std::size_t len = static_cast<std::size_t>(p_ - start);
    // An integer of up to 19 digits is a 64-bit value; a longer one is read as
    // a float, which, like every float, must be finite.
    if (integer && len <= 19) return true;
    // strtod needs a terminated string, which a view need not be. 1e400 becomes infinity and
    // fails; -1e-400 underflows to a finite value and passes.
    std::string token(reinterpret_cast<const char*>(start), len);
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }
};

}  // namespace

bool is_valid(std::string_view text) { return Checker(text).whole(); }

}  // namespace jiv::json_text
