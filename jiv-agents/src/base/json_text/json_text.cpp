#include "base/json_text/json_text.h"
#include "base/json_text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json_text/internal/plain_reader.h"
#include "base/json_text/sax_core.h"

namespace jiv::json_text {

// The shortest digits that read back to the (finite) value: plain for decimal
// exponents -5 to 15, with at least one digit after the point, else one digit,
// the others after a point, and an exponent without padding.
void append_shortest_float(std::string& out, double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (exponent < -5 || exponent > 15) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (auto whole = static_cast<std::size_t>(exponent) + 1; digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

namespace {

void scalar(std::string& out, const Json& v, bool ensure_ascii, Floats floats) {
  if (floats == Floats::shortest && v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d))
      append_shortest_float(out, d);
    else
      out += "null";
    return;
  }
  out += v.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write(std::string& out, const Json& v, const char* item_sep, const char* key_sep, bool ensure_ascii, int indent,
           int depth, Floats floats = Floats::library) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += item_sep;
      first = false;
      if (indent >= 0) newline(depth + 1);
      out += quote(it.key(), ensure_ascii);
      out += key_sep;
      write(out, it.value(), item_sep, key_sep, ensure_ascii, indent, depth + 1, floats);
    }
    if (indent >= 0) newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += item_sep;
      first = false;
      if (indent >= 0) newline(depth + 1);
      write(out, e, item_sep, key_sep, ensure_ascii, indent, depth + 1, floats);
    }
    if (indent >= 0) newline(depth);
    out += ']';
  } else {
    scalar(out, v, ensure_ascii, floats);
  }
}

}  // namespace

// Reading stops at the first array or object past kMaxDepth. Reading is iterative;
// what comes after is not: copying, comparing and printing a value all recurse
// once per level, so a text of some tens of thousands of brackets would overflow
// the stack of whatever walks it. 127 levels is far deeper than any document the
// system writes or reads (a handful of levels), and shallow enough that every walk
// stays within a small thread stack even under the sanitizers, whose frames are
// several times larger.
std::string too_deep_error(std::string_view text) {
  // Strings are skipped so that brackets inside them do not count.
  std::size_t depth = 0, at = text.size();
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        at = i;
        break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

std::string python_dumps(const Json& value, bool ensure_ascii, Floats floats) {
  std::string out;
  write(out, value, ", ", ": ", ensure_ascii, -1, 0, floats);
  return out;
}

namespace {
// The ASCII bytes below DEL that the library escapes: the control characters,
// the quote and the backslash.
struct AsciiEscapes {
  bool escaped[0x7f] = {};
  constexpr AsciiEscapes() {
    for (int c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped[static_cast<int>('"')] = escaped[static_cast<int>('\\')] = true;
  }
};
constexpr AsciiEscapes kEscapes;

// ASCII text with the library's escapes: a quote and a backslash escaped, the
// control characters with a short escape where it has one, else (and DEL when
// escaping to ASCII) as \u00xx in lower-case hex; every other byte as it stands.
// One pass, runs that need no escape copied whole. False (and `out` as it was)
// at the first byte past ASCII, which only the library's printer writes.
bool append_ascii_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t kept = out.size();
  out.reserve(kept + s.size() + 2);
  out += '"';
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x7f) {
      if (c == 0x7f && !ensure_ascii) continue;
      if (c >= 0x80) {
        out.resize(kept);
        return false;
      }
    } else if (!kEscapes.escaped[c]) {
      continue;
    }
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + from, s.size() - from);
  out += '"';
  return true;
}

template <typename Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
}  // namespace

// Most values written here are small objects of plain strings and integers.
// The library's printer sets up a writer per call and steps through every
// string by UTF-8 state; plain values and ASCII text are written here and every
// other one (floats, text past ASCII to escape or repair) goes to the library,
// so the text is the library's compact form byte for byte.
void append_compact_string(std::string& out, std::string_view s, bool ensure_ascii) {
  if (append_ascii_escaped(out, s, ensure_ascii)) return;
  out += Json(s).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void append_compact(std::string& out, const Json& v, bool ensure_ascii) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_int(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_int(out, v.get<std::uint64_t>());
      return;
    case T::string:
      append_compact_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact_string(out, key, ensure_ascii);
        out += ':';
        append_compact(out, value, ensure_ascii);
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, e, ensure_ascii);
      }
      out += ']';
      return;
    }
    default:  // floats, binary, discarded: the library's own text
      out += v.dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
      return;
  }
}

std::string compact_dumps(const Json& value, bool ensure_ascii) {
  std::string out;
  append_compact(out, value, ensure_ascii);
  return out;
}

std::string indented_dumps(const Json& value, int indent, bool ensure_ascii) {
  std::string out;
  write(out, value, ",", ": ", ensure_ascii, indent, 0);
  return out;
}

std::optional<Json> parse_plain(std::string_view text) { return internal::read_plain(text); }

std::optional<Json> parse(std::string_view text, std::string* error, Decoding decoding) {
  // Most text here was written by the system itself and is plain; the shared
  // pass reads the rest and reports what is wrong. A repeated key is no fault
  // here: its last value wins, in its first place.
  if (auto plain = internal::read_plain(text)) return plain;
  SaxPolicy keep_all;
  SaxRead read;
  // The library reports some failures by throwing; this adapter turns them into the error.
  try {
    read = sax_read(text, keep_all, true, decoding);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
  if (!read.stop && read.complete) return std::move(read.value);
  if (error) {
    if (!read.stop)
      *error = "invalid JSON";
    else if (read.stop->kind == SaxStop::Kind::too_deep)
      *error = too_deep_error(text);  // brackets and lines are where they were before any replacement
    else
      *error = read.stop->library_text.empty() ? "invalid JSON" : read.stop->library_text;
  }
  return std::nullopt;
}

std::string quote(std::string_view s, bool ensure_ascii) {
  return Json(std::string(s)).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

std::optional<std::string> str_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> i64_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace jiv::json_text
