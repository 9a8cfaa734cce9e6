#include "evidence/provenance/internal/bus_line.h"

#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text/text.h"

namespace jiv::provenance::bus_line {

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool blank(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::trim(body, text::Blanks::Unicode).empty();
    if (!ascii_space(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The first byte at or after `p` that ends a run of plain string text: a quote,
// a backslash or a control character (which JSON does not allow raw); `end`
// when there is none. Bodies are long enough that this loop is the load's cost.
const char* string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the index knows of one member value.
struct Value {
  enum Kind { Missing, String, Object, Other } kind = Missing;
  std::string_view text;                  // a string's text
  std::optional<std::uint64_t> unsigned_;  // a number the JSON reader holds as unsigned
};

// A recursive-descent check of one JSON text over a cursor, reading the members
// the index keeps on the way. Nesting is followed with a stack of its own, so a
// deeply nested value costs memory rather than the call stack.
class Scanner {
 public:
  Scanner(std::string_view line, Decoded& decoded) : p_(line.data()), end_(line.data() + line.size()), decoded_(decoded) {}

  std::optional<BusRow> row() {
    const std::size_t kept = decoded_.size();
    auto out = top();
    if (!out) decoded_.resize(kept);
    return out;
  }

 private:
  std::optional<BusRow> top() {
    // The JSON reader skips one byte-order mark at the start of its input.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return std::nullopt;
      p_ += 3;
    }
    ws();
    if (p_ == end_ || *p_ != '{') return std::nullopt;
    Value id, ts, body, from, to, count;
    bool meta_object = false;
    ++p_;
    if (!members([&](std::string_view key) -> bool {
          if (key == "meta") {
            ws();
            if (p_ < end_ && *p_ == '{') {
              ++p_;
              meta_object = true;
              // A later meta replaces an earlier one whole.
              to = Value{};
              return members([&](std::string_view inner) { return inner == "to_session" ? value(to, true) : skip(); });
            }
            meta_object = false;
            return skip();
          }
          if (key == "body") return value(body, true);
          if (key == "id") return value(id, true);
          if (key == "ts") return value(ts, true);
          if (key == "from_session") return value(from, true);
          if (key == "word_count") return value(count, false);
          return skip();
        }))
      return std::nullopt;
    ws();
    if (p_ != end_) return std::nullopt;
    if (body.kind != Value::String || blank(body.text)) return std::nullopt;
    BusRow r;
    r.body = body.text;
    if (id.kind == Value::String) r.id = id.text;
    if (ts.kind == Value::String) r.ts = ts.text;
    if (from.kind == Value::String) r.from_session = from.text;
    if (meta_object && to.kind == Value::String) r.to_session = to.text;
    if (count.kind == Value::Other) r.stated_words = count.unsigned_;
    return r;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool take(char c) {
    ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The members of an object whose "{" was taken, through to its "}"; `on_value`
  // reads each member's value with the cursor before it.
  template <class OnValue>
  bool members(OnValue&& on_value) {
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!string(key, key_buf_) || !take(':') || !on_value(key)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // One member value the row may keep: its kind, a string's text (kept in
  // `decoded_` when it had escapes) and a number's unsigned value.
  bool value(Value& out, bool keep_text) {
    ws();
    if (p_ == end_) return false;
    out = Value{};
    if (*p_ == '"') {
      out.kind = Value::String;
      value_buf_.clear();
      if (!string(out.text, value_buf_)) return false;
      if (keep_text && out.text.data() == value_buf_.data()) out.text = decoded_.emplace_back(value_buf_);
      return true;
    }
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      out.kind = Value::Other;
      return number(&out.unsigned_);
    }
    out.kind = *p_ == '{' ? Value::Object : Value::Other;
    return skip();
  }

  // A string whose opening quote is at the cursor. Without escapes `out` is a
  // view of the line; with them it is decoded into `buf`.
  bool string(std::string_view& out, std::string& buf) {
    const char* start = ++p_;
    const char* q = string_stop(p_, end_);
    if (q == end_) return false;
    if (*q == '"') {
      out = std::string_view(start, static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    buf.assign(start, q);
    p_ = q;
    for (;;) {
      if (*p_ == '"') {
        ++p_;
        out = buf;
        return true;
      }
      if (*p_ != '\\' || !escape(buf)) return false;
      q = string_stop(p_, end_);
      if (q == end_) return false;
      buf.append(p_, q);
      p_ = q;
    }
  }

  // The escape at the cursor, decoded onto `buf`, as the JSON reader takes it:
  // a high surrogate must be followed by an escaped low one, a lone low one is refused.
  bool escape(std::string& buf) {
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"': buf += '"'; return true;
      case '\\': buf += '\\'; return true;
      case '/': buf += '/'; return true;
      case 'b': buf += '\b'; return true;
      case 'f': buf += '\f'; return true;
      case 'n': buf += '\n'; return true;
      case 'r': buf += '\r'; return true;
      case 't': buf += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    auto cp = hex4();
    if (!cp) return false;
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return false;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::append_utf8(buf, *cp);
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (end_ - p_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return std::nullopt;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  }

  // A number at the cursor by JSON's grammar; `unsigned_out`, when given, gets
  // its value when the JSON reader would hold it as unsigned: no sign, fraction
  // or exponent, and within 64 bits (a larger one becomes a float there).
  bool number(std::optional<std::uint64_t>* unsigned_out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    const char* int_begin = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    const char* frac_begin = p_;
    const char* frac_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      frac_begin = ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      frac_end = p_;
      integral = false;
    }
    long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool minus = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; ++p_)
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      if (minus) exponent = -exponent;
      integral = false;
    }
    // The JSON reader holds a number with a fraction or exponent, or an integer
    // past 64 bits, as a double, and refuses one too large for it.
    if ((!integral || int_end - int_begin > 19) && too_large(start, int_begin, int_end, frac_begin, frac_end, exponent))
      return false;
    if (unsigned_out != nullptr && integral && !negative) {
      std::uint64_t v = 0;
      bool fits = true;
      for (const char* d = int_begin; d < int_end && fits; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        fits = v <= (UINT64_MAX - digit) / 10;
        v = v * 10 + digit;
      }
      if (fits) *unsigned_out = v;
    }
    return true;
  }

  // Whether the number's magnitude is past a double's range: a value out of
  // range that is not too large is too small, which the reader takes as zero.
  bool too_large(const char* start, const char* int_begin, const char* int_end, const char* frac_begin,
                 const char* frac_end, long exponent) const {
    double value = 0;
    if (std::from_chars(start, p_, value).ec != std::errc::result_out_of_range) return false;
    long magnitude = 0;  // the power of ten of the leading digit
    if (*int_begin != '0') {
      magnitude = static_cast<long>(int_end - int_begin) - 1;
    } else {
      const char* d = frac_begin;
      while (d < frac_end && *d == '0') ++d;
      if (d == frac_end) return false;
      magnitude = -static_cast<long>(d - frac_begin) - 1;
    }
    return magnitude + exponent > 0;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // One value of any kind, checked and passed over.
  bool skip() {
    closers_.clear();
    for (;;) {
      ws();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          ws();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            break;
          }
          closers_.push_back('}');
          if (!key()) return false;
          continue;
        case '[':
          ++p_;
          ws();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          closers_.push_back(']');
          continue;
        case '"':
          if (!string(skipped_, key_buf_)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number(nullptr)) return false;
      }
      // After a value: close what it ended, or go on to the next element.
      for (;;) {
        if (closers_.empty()) return true;
        ws();
        if (p_ == end_) return false;
        if (*p_ == closers_.back()) {
          ++p_;
          closers_.pop_back();
          continue;
        }
        if (*p_ != ',') return false;
        ++p_;
        if (closers_.back() == '}' && !key()) return false;
        break;
      }
    }
  }

  // A member's key and its colon, in an object being passed over.
  bool key() {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    return string(skipped_, key_buf_) && take(':');
  }

  const char* p_;
  const char* end_;
  Decoded& decoded_;
  std::string key_buf_;
  std::string value_buf_;
  std::string_view skipped_;
  std::vector<char> closers_;
};

}  // namespace

std::optional<BusRow> read(std::string_view line, Decoded& decoded) { return Scanner(line, decoded).row(); }

std::uint64_t words_of(std::string_view s) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Most bodies are ASCII: only a lead byte needs decoding to be told a space or not.
    if (c < 0x80) {
      const bool space = ascii_space(c);
      if (!space && !in_word) ++n;
      in_word = !space;
      ++i;
      continue;
    }
    const auto cp = text::decode_lenient(s, i);
    const bool space = cp.valid && text::is_unicode_space(cp.cp);
    if (!space && !in_word) ++n;
    in_word = !space;
    i += cp.len;
  }
  return n;
}

}  // namespace jiv::provenance::bus_line
