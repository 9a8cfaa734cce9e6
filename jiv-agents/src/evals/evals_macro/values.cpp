/*
 * Writes JSON values as compact text and reads the since argument. One recursive writer serves
 * both the canonical and the reading-order form, which differ only in whether object keys are
 * sorted, and the coerced and display texts fall back on the latter. parse_since tries a duration
 * first and an ISO 8601 instant second, and refuses with the same message on either path.
 */
#include "evals/evals_macro/values.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/verbs/py_text.h"

namespace jiv::evals_macro {

namespace {

// The shortest digits that read back, plain between the decimal exponents -5
// and 15 and else with an exponent that carries no "+" (1e20, 1.5e-7).
void append_float(std::string& out, double d) {
  std::string text = json_text::python_dumps(Json(d), false, json_text::Floats::shortest);
  // Only a positive exponent carries the sign: "1e+20" becomes "1e20", while "1.5e-7" has no "e+"
  // and stays as it is.
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  out += text;
}

void write(std::string& out, const Json& v, bool sorted) {
  using T = Json::value_t;
  switch (v.type()) {
    case T::number_float:
      append_float(out, v.get<double>());
      return;
    case T::object: {
      // The views and pointers refer into v, so sorting moves small pairs and copies no values.
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      if (sorted)
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        json_text::append_compact_string(out, members[i].first, false);
        out += ':';
        // The flag is handed down, so nested objects are sorted as well.
        write(out, *members[i].second, sorted);
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e, sorted);
      }
      out += ']';
      return;
    }
    default:
      json_text::append_compact(out, v, false);
      return;
  }
}

// A duration is digits and one unit letter, nothing else.
std::optional<std::int64_t> duration_seconds(std::string_view t) {
  // all_of is true for an empty range, so without this test a lone "d" would pass as a duration
  // with no digits.
  if (t.size() < 2) return std::nullopt;
  auto unit = time_text::unit_seconds(t.back());
  std::string_view digits = t.substr(0, t.size() - 1);
  if (!unit || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Digits beyond a signed 64-bit count are read as none at all.
  const std::int64_t n = text::parse_decimal<std::int64_t>(digits, {.plus = false}).value_or(0);
  const auto per = static_cast<std::int64_t>(*unit);
  // Past the span limit is no span: -1 says so to the caller.
  if (n > kMaxSinceSeconds / per) return -1;
  // The limit was tested by division, so this product cannot overflow. "7d" gives 7 * 86400 =
  // 604800.
  return n * per;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string canonical_json(const Json& value) {
  std::string out;
  write(out, value, true);
  return out;
}

std::string compact_json(const Json& value) {
  std::string out;
  write(out, value, false);
  return out;
}

std::optional<std::string> coerce_str(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Booleans are taken before the fallback, which would write them in lower case.
  if (value.is_boolean()) return std::string(value.get<bool>() ? "True" : "False");
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  return compact_json(value);
}

std::string display_value(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return compact_json(value);
}

std::string display_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return "-";
  auto it = object.find(key);
  return it == object.end() ? "-" : display_value(*it);
}

Result<Instant, std::string> parse_since(std::string_view text) {
  // The message quotes the argument as given, not its trimmed, lower-case form.
  auto refused = [&] {
    return Err("--since must be ISO-8601 or a duration such as 7d: " + text::debug_quoted(text));
  };
  const std::string trimmed = lower_ascii(text::trim(text, text::Blanks::Unicode));
  // No value means the text is not a duration and the ISO 8601 reader gets its turn. A negative
  // value means a duration that reaches too far, refused at once.
  if (auto secs = duration_seconds(trimmed)) {
    if (*secs < 0) return refused();
    using std::chrono::microseconds;
    const auto now = std::chrono::floor<microseconds>(time_text::now());
    // The start must stay on the clock: its earliest instant lies some 290,000
    // years back, far less than the span limit in microseconds.
    const std::uint64_t room =
        (static_cast<std::uint64_t>(now.time_since_epoch().count()) -
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())) /
        1'000'000;
    // The room is worked out unsigned because now minus the smallest 64-bit count does not fit a
    // signed one. In mid-2025 it is about 9.2251e12 seconds: 106751991 days (9.2234e12) fit,
    // 106800000 days (9.2275e12) do not.
    if (static_cast<std::uint64_t>(*secs) > room) return refused();
    return Instant{now - std::chrono::seconds(*secs)};
  }
  // Row times are whole microseconds, so rounding up moves no row across the bound: an instant 0.1
  // microseconds past a row's time becomes the next microsecond, and the row is still before it.
  if (auto at = client_verbs::parse_iso8601(text)) return std::chrono::ceil<std::chrono::microseconds>(*at);
  return refused();
}

}  // namespace jiv::evals_macro
