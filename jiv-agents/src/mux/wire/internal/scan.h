#pragma once
// The cursor of the compact-form readers: it moves only over what it
// recognises, and every step answers false at the first byte out of the form
// the writers produce, leaving the body to the general reader.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "mux/wire/messages.h"

namespace jiv::proto::quick {

class Scan {
 public:
  explicit Scan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool done() const { return p_ == end_; }
  const char* where() const { return p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void skip(std::size_t n) { p_ += n; }

  bool lit(std::string_view t) {
    if (left() < t.size() || std::memcmp(p_, t.data(), t.size()) != 0) return false;
    p_ += t.size();
    return true;
  }

  // A plain JSON integer in T's range: a lone 0, or digits with no leading zero.
  // What follows is for the caller's next literal to check, so a sign, a fraction,
  // an exponent or a second leading zero all fail there.
  template <class T>
  bool uint(T& out) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t v = static_cast<uint64_t>(*p_++ - '0');
    if (v != 0) {
      constexpr uint64_t kMax = std::numeric_limits<T>::max();
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<uint64_t>(*p_ - '0');
        if (v > (kMax - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
    }
    out = static_cast<T>(v);
    return true;
  }

  bool boolean(bool& out) {
    if (lit("true")) return out = true, true;
    if (lit("false")) return out = false, true;
    return false;
  }

  // A one-character string: a printable ASCII byte, an escaped quote or
  // backslash, or one well-formed UTF-8 sequence (no overlong form, surrogate or
  // code point past U+10FFFF).
  bool character(char32_t& out) {
    if (!lit("\"")) return false;
    if (p_ == end_) return false;
    const auto b0 = static_cast<unsigned char>(*p_);
    if (b0 == '\\') {
      char c;
      if (!escape(c)) return false;
      out = static_cast<char32_t>(c);
    } else if (b0 >= 0x20 && b0 < 0x80) {
      if (b0 == '"') return false;
      out = b0;
      ++p_;
    } else if (!utf8(out)) {
      return false;
    }
    return lit("\"");
  }

  // A string of printable ASCII, escaped quotes and backslashes and well-formed
  // UTF-8, appended to `out` as its text.
  bool text(std::string& out) {
    if (!lit("\"")) return false;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
             *p_ != '"' && *p_ != '\\')
        ++p_;
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto b0 = static_cast<unsigned char>(*p_);
      if (b0 == '"') return ++p_, true;
      if (b0 == '\\') {
        char c;
        if (!escape(c)) return false;
        out.push_back(c);
        continue;
      }
      const char* at = p_;
      char32_t ignored;
      if (b0 < 0x80 || !utf8(ignored)) return false;
      out.append(at, p_);
    }
  }

  bool color(Color& out) {
    out = Color{};
    if (lit("\"Default\"")) return true;
    if (lit("{\"Indexed\":")) {
      out.kind = Color::Kind::Indexed;
      return uint(out.index) && lit("}");
    }
    if (lit("{\"Rgb\":[")) {
      out.kind = Color::Kind::Rgb;
      return uint(out.r) && lit(",") && uint(out.g) && lit(",") && uint(out.b) && lit("]}");
    }
    return false;
  }

  bool cell(Cell& out) {
    return lit("{\"c\":") && character(out.c) && lit(",\"fg\":") && color(out.fg) && lit(",\"bg\":") &&
           color(out.bg) && lit(",\"flags\":") && uint(out.flags) && lit("}");
  }

 private:
  // The two escapes the writers make of printable text: a quote and a backslash.
  bool escape(char& out) {
    if (left() < 2 || (p_[1] != '"' && p_[1] != '\\')) return false;
    out = p_[1];
    p_ += 2;
    return true;
  }

  static bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

  bool utf8(char32_t& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t n = left();
    const unsigned char b0 = u[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (n < 2 || !cont(u[1])) return false;
      out = (char32_t{b0} & 0x1F) << 6 | (u[1] & 0x3F);
      p_ += 2;
      return true;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (n < 3 || !cont(u[1]) || !cont(u[2])) return false;
      if (b0 == 0xE0 && u[1] < 0xA0) return false;  // overlong
      if (b0 == 0xED && u[1] > 0x9F) return false;  // surrogate
      out = (char32_t{b0} & 0x0F) << 12 | char32_t{u[1] & 0x3Fu} << 6 | (u[2] & 0x3F);
      p_ += 3;
      return true;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (n < 4 || !cont(u[1]) || !cont(u[2]) || !cont(u[3])) return false;
      if (b0 == 0xF0 && u[1] < 0x90) return false;  // overlong
      if (b0 == 0xF4 && u[1] > 0x8F) return false;  // past U+10FFFF
      out = (char32_t{b0} & 0x07) << 18 | char32_t{u[1] & 0x3Fu} << 12 | char32_t{u[2] & 0x3Fu} << 6 | (u[3] & 0x3F);
      p_ += 4;
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

}  // namespace jiv::proto::quick
