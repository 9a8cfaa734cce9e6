// Python-literal rendering of JSON values and the predicates the envelope rules use.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "journal/event_store/validate.h"

namespace jiv::event_store::validate {

namespace {

// Shortest round-trip digits of a finite double, written positionally.
std::string positional(double x) {
  // fmt gives the shortest digits that read back as the same double, but switches to an exponent
  // for very large or small values; only those need the rewriting below.
  std::string s = fmt::format("{}", x);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  // The sign is taken off first so that it is not counted among the integer digits, and is put
  // back at the end.
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  auto dot = mant.find('.');
  int int_len = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
  std::string digits = mant;
  if (dot != std::string::npos) digits.erase(dot, 1);
  // The place of the decimal point within the digits. For 1.5e+20 the digits are 15 and the point
  // falls at 1 + 20 = 21, so 19 zeros are appended; for 1e-07 it falls at 1 - 7 = -6, giving "0.",
  // six zeros and then 1.
  int pos = int_len + exp;
  std::string out;
  if (pos <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pos), '0') + digits;
  } else if (pos >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(pos) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pos)) + "." + digits.substr(static_cast<std::size_t>(pos));
  }
  return neg ? "-" + out : out;
}

std::string py_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Python marks a float with no fraction by a trailing .0, which fmt's default form would drop.
  // Negative zero also takes this path and keeps its sign.
  if (x == std::trunc(x) && std::fabs(x) < 1e16) return fmt::format("{:.1f}", x);
  return positional(x);
}

// Appends to one shared buffer and calls itself for nested values, so its depth follows the
// nesting of the input.
void repr_into(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    // Unsigned values are read at their own width; 18446744073709551615 would not fit the signed
    // branch.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_float:
      out += py_float(v.get<double>());
      break;
    case Json::value_t::string:
      out += py_repr_str(v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        repr_into(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_str(it.key());
        out += ": ";
        repr_into(out, it.value());
      }
      out += '}';
      break;
    }
    // Catches the library's remaining kinds, binary and discarded values.
    default:
      out += "None";
  }
}

}  // namespace

std::string py_repr(const Json& v) {
  std::string out;
  repr_into(out, v);
  return out;
}

// Single quotes are kept even when the text contains one, so it's becomes 'it\'s', where Python
// would switch to double quotes.
std::string py_repr_str(std::string_view s) { return text::python_repr(s, text::PyQuotes::Single); }

// Only a top-level string goes unquoted; strings inside an array or object are still quoted by
// py_repr.
std::string py_value_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

std::string py_value_list(const std::vector<Json>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  return out + "]";
}

std::string py_str_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr_str(items[i]);
  }
  return out + "]";
}

// Takes the list by value, so sorting leaves the caller's order alone.
std::string py_sorted_strs(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());  // std::string compares by bytes
  return py_str_list(items);
}

// Follows Python's truth rules, with a null pointer, meaning an absent member, counting as false.
bool truthy(const Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v->get<bool>();
    case Json::value_t::number_unsigned:
      return v->get<std::uint64_t>() != 0;
    case Json::value_t::number_integer:
      return v->get<std::int64_t>() != 0;
    case Json::value_t::number_float: {
      double d = v->get<double>();
      return std::isnan(d) || d != 0.0;
    }
    case Json::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v->empty();
    default:
      return false;
  }
}

bool is_nonneg_integral(const Json* v) {
  if (!v) return false;
  // Has to come before the signed test: is_number_integer is also true for unsigned values, and
  // one above the signed maximum would then be read as negative.
  if (v->is_number_unsigned()) return true;
  if (v->is_number_integer()) return v->get<std::int64_t>() >= 0;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Infinity equals its own truncation, so without the finite test it would pass as integral.
    return std::isfinite(d) && d == std::trunc(d) && d >= 0.0;
  }
  return false;
}

namespace {

// Leaves out untouched on failure. Signs and spaces are refused, since both characters must be
// digits.
bool two_digits(std::string_view s, std::size_t at, std::uint32_t& out) {
  if (at + 2 > s.size()) return false;
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = static_cast<std::uint32_t>((a - '0') * 10 + (b - '0'));
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Checks the fixed separators first, then reads the fields, the fraction and the zone, and only
// then tests the ranges. Any failure gives nullopt.
std::optional<UtcTime> utc_timestamp(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  // The shortest valid form, 2024-01-01T00:00:00Z, has 20 characters, so the fixed indexes up to
  // 19 are in range after this.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  UtcTime t;
  // Year: four digits, or a sign and three digits.
  {
    std::size_t i = 0;
    bool neg = false;
    // A sign takes the place of the first digit: +024 reads as year 24, and -001 reads as -1,
    // which the range check below refuses.
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      i = 1;
    }
    std::int64_t y = 0;
    for (; i < 4; ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      y = y * 10 + (s[i] - '0');
    }
    t.year = neg ? -y : y;
  }
  if (!two_digits(s, 5, t.month) || !two_digits(s, 8, t.day) || !two_digits(s, 11, t.hour) ||
      !two_digits(s, 14, t.minute) || !two_digits(s, 17, t.second))
    return std::nullopt;
  std::string_view rest;
  if (s[19] == '.') {
    std::size_t i = 20;
    while (i < s.size() && is_digit(s[i])) ++i;
    std::size_t n = i - 20;
    // Reaching the end of the string means that no zone follows the digits.
    if (n < 1 || n > 6 || i == s.size()) return std::nullopt;
    std::uint32_t micros = 0;
    for (std::size_t k = 20; k < i; ++k) micros = micros * 10 + static_cast<std::uint32_t>(s[k] - '0');
    // Scales a short fraction up to microseconds: .5 has one digit, so 5 is multiplied by ten five
    // times to 500000.
    for (std::size_t k = n; k < 6; ++k) micros *= 10;
    t.microsecond = micros;
    rest = s.substr(i);
  } else {
    rest = s.substr(19);
  }
  // Compares the whole remainder, so trailing characters are refused along with other offsets.
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // The month must be known to lie in 1 to 12 before it indexes the table below.
  if (t.year < 1 || t.month < 1 || t.month > 12) return std::nullopt;
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t dim = kDays[t.month - 1];
  if (t.month == 2 && ((t.year % 400 == 0) || (t.year % 4 == 0 && t.year % 100 != 0))) dim = 29;
  if (t.day < 1 || t.day > dim || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

// The result points into obj, so it is usable only while obj lives and is not modified. A
// non-object is treated as having no members.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::size_t scope_len(const Json& data) {
  const Json* s = member(data, "scope");
  return s && s->is_array() ? s->size() : 0;
}

// Both limits are inclusive, and lengths are counted in bytes, so é uses up two. An empty list or
// an empty string fails.
bool bounded_str_list(const Json* v, std::size_t max_items, std::size_t max_len) {
  if (!v || !v->is_array() || v->empty() || v->size() > max_items) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    std::size_t n = e.get_ref<const std::string&>().size();
    if (n < 1 || n > max_len) return false;
  }
  return true;
}

}  // namespace jiv::event_store::validate
