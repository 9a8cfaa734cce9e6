#pragma once
// The JSON text forms the system prints and stores. Values keep member order and
// keep integers apart from floats (`5.0` stays a float and prints as `5.0`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jiv::json_text {

using Json = nlohmann::ordered_json;

/// The member list of an object value. An object holds each key once, so a writer
/// that appends only keys the object does not hold yet can skip the ordered map's
/// search through every earlier key on insert, which makes building a row key by key
/// quadratic.
inline Json::object_t::Container& members(Json& object) {
  return static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
}

/// How a writer prints floating-point numbers.
enum class Floats {
  library,   ///< the library's form, as Python's float repr (1.5e-07, 1e-05)
  /// The shortest digits that read back: plain for decimal exponents -5 to 15 with
  /// at least one digit after the point (0.00001, 2.0), else 1.5e-7 or 1e+16;
  /// non-finite numbers as null.
  shortest,
};

/// Python's json.dumps with its default separators (", " and ": ") and ensure_ascii.
std::string python_dumps(const Json& value, bool ensure_ascii = true, Floats floats = Floats::library);

/// Compact text (separators "," and ":"), non-ASCII escaped as \uXXXX when ensure_ascii.
std::string compact_dumps(const Json& value, bool ensure_ascii = true);
/// Appends compact_dumps(value, ensure_ascii) to `out`.
void append_compact(std::string& out, const Json& value, bool ensure_ascii = true);
/// Appends the compact text of the string `s` (quotes included).
void append_compact_string(std::string& out, std::string_view s, bool ensure_ascii = true);

/// Indented text like Python's json.dumps(indent=n): ", " becomes "," at line ends.
std::string indented_dumps(const Json& value, int indent = 2, bool ensure_ascii = true);

/// The deepest nesting of arrays and objects read from text that comes from outside
/// the process; one level more is refused (see json_text.cpp for the reason).
inline constexpr std::size_t kMaxDepth = 127;

/// How a reader decodes the text of strings.
enum class Decoding {
  /// The library's rules: UTF-8 only, and surrogate escapes only in pairs.
  strict,
  /// As a reader that decodes with replacement: each ill-formed UTF-8 sequence and
  /// each lone surrogate escape (`"\udc00"`, which the JSON grammar allows) reads
  /// as U+FFFD. A raw control character in a string is still refused. Offsets and
  /// library messages then count in the text with those replacements made.
  replace,
};

/// Parses JSON text; nullopt and a message in *error when it is not one valid value
/// or nests deeper than kMaxDepth ("recursion limit exceeded at line L column C").
std::optional<Json> parse(std::string_view text, std::string* error = nullptr, Decoding decoding = Decoding::strict);

/// The value of `text` when it is in the plain subset this system writes (ASCII,
/// no \u escapes, integers of at most 18 digits, finite doubles, no repeated key,
/// at most 64 levels deep), read several times faster than `parse`; nothing for
/// any other text, which the caller then reads with its own policy.
std::optional<Json> parse_plain(std::string_view text);

/// The refusal of a text whose parse stopped at the first array or object past
/// kMaxDepth, placed at that bracket: "recursion limit exceeded at line L column C".
/// For readers with a parser of their own; the text before the bracket must be valid.
std::string too_deep_error(std::string_view text);

/// Python's json.dumps of one string (quotes included).
std::string quote(std::string_view s, bool ensure_ascii = true);

/// A member of `obj` that is an integer fitting a signed 64-bit value; nothing
/// for a missing member, a float, an out-of-range number or a non-object.
std::optional<std::int64_t> i64_member(const Json& obj, std::string_view key);

/// A member of `obj` that is a string; nothing for a missing member, any other
/// type or a non-object.
std::optional<std::string> str_member(const Json& obj, std::string_view key);

}  // namespace jiv::json_text
