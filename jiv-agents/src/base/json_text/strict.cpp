/*
 * Runs the shared SAX pass under a policy that watches for repeated keys, then turns the outcome
 * into either the value or one worded error that ends in a line and column. parse_strict refuses a
 * repeat at any depth; read_record refuses only a repeat of a listed field in the top object, and
 * also notes where the top level's parts end. read_struct relies on those offsets to place a fault
 * at the field or item that caused it. A policy must set its repeated key before its hook returns
 * false, because the message is built from it afterwards.
 */
#include "base/json_text/strict.h"

#include "base/json_text/sax_core.h"

#include <algorithm>

namespace jiv::json_text {
namespace {

// Every key of every object may appear once.
class Strict : public SaxPolicy {
 public:
  std::string repeated;

  bool key(std::span<const OpenLevel>, std::string_view k, bool again) override {
    if (!again) return true;
    repeated = k;
    return false;
  }
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The keys of a record's fields may appear once in the object at the top;
// the ends of the top level's parts are noted as they pass.
class Record : public SaxPolicy {
 public:
  Record(std::string_view text, std::span<const std::string_view> fields) : text_(text), fields_(fields) {}

  std::string repeated;
  std::map<std::string, size_t> member_end;
  std::vector<size_t> item_end;

  // Only the first container opened decides whether parts are filed by key or by position; nested
  // ones just move depth_.
  bool open(std::span<const OpenLevel> levels) override {
    depth_ = levels.size();
    if (depth_ == 1) top_object_ = levels.front().object;
    return true;
  }
  bool key(std::span<const OpenLevel> levels, std::string_view k, bool again) override {
    if (levels.size() != 1) return true;
    // Set before the repeat is judged, so that the value that follows is filed under this key even
    // when the key is a repeat that is let through.
    key_ = std::string(k);
    if (!again) return true;
    for (std::string_view f : fields_)
      if (f == k) {
        repeated = key_;
        return false;
      }
    return true;
  }
  bool scalar(size_t) override {
    // Skips scalars inside nested containers, and a document that is itself a scalar, which has
    // depth 0 and no parts.
    if (depth_ != 1) return true;
    // In [12,3] the read position after 12 is 4, past the comma; the byte at offset 3 is that
    // comma, so the end noted becomes 3.
    size_t at = read_pos ? *read_pos : 0;
    // A number is known to end only once the byte after it is read; strings and
    // the literals end on their own last byte.
    if (at > 0 && at <= text_.size() && (json_space(text_[at - 1]) || text_[at - 1] == ',' ||
                                         text_[at - 1] == ']' || text_[at - 1] == '}'))
      --at;
    part_ended(at);
    return true;
  }
  void close(std::span<const OpenLevel> levels, size_t end) override {
    // The levels still include the container that is ending, so the depth goes back to its
    // parent's. In {"a":[1],"b":2} this is what lets the 2 be noted after the array; two levels
    // mean that a direct child of the top has ended.
    depth_ = levels.size() - 1;
    if (levels.size() == 2) part_ended(end);
  }

 private:
  // A repeated key overwrites its earlier end, matching the last value that the tree keeps; items
  // are appended in text order, so item_end[i] belongs to item i.
  void part_ended(size_t at) {
    if (top_object_)
      member_end[key_] = at;
    else
      item_end.push_back(at);
  }

  std::string_view text_;
  std::span<const std::string_view> fields_;
  size_t depth_ = 0;
  bool top_object_ = false;
  std::string key_;
};

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The value of a finished read, refused with what stopped it or with anything
// but white space after it.
Result<SaxRead, StrictError> finished(std::string_view text, SaxRead read, const std::string& repeated) {
  if (read.stop) {
    const SaxStop& s = *read.stop;
    switch (s.kind) {
      case SaxStop::Kind::syntax:
        return Err(StrictError{library_error_text(s.library_text) + position_suffix(text, s.library_pos)});
      case SaxStop::Kind::too_deep:
        return Err(StrictError{"recursion limit exceeded" + position_suffix(text, s.pos)});
      case SaxStop::Kind::refused:
        return Err(StrictError{"duplicate field `" + repeated + "`" + position_suffix(text, s.pos)});
    }
  }
  if (!read.complete) return Err(StrictError{"EOF while parsing a value" + position_suffix(text, text.size())});
  // After a number the lexer has read one byte past it; that byte is judged here too.
  size_t i = read.end;
  if (read.value.is_number() && i > 0 && i <= text.size() && !number_char(text[i - 1])) --i;
  // The suffix names the last byte counted, so j + 1 points at the offending byte itself: in "{}
  // x" the x is at offset 3 and is reported at column 4.
  for (size_t j = i; j < text.size(); ++j)
    if (!json_space(text[j])) return Err(StrictError{"trailing characters" + position_suffix(text, j + 1)});
  return read;
}

}  // namespace

// Columns count bytes, not characters, and a position past the end counts as the end. A position
// just after a line feed gives column 1 of the new line, as does the one after that line's first
// byte.
std::string position_suffix(std::string_view text, size_t pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col == 0 ? 1 : col);
}

std::string found_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  // The library counts unsigned numbers as integers too, so this covers both signs.
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  // Bytes that are not UTF-8 are replaced, since the library's default would throw while the error
  // is being worded.
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (v.is_array()) return "sequence";
  return "map";
}

Result<StrictParsed, StrictError> parse_strict(std::string_view text) {
  Strict policy;
  // Not whole: the read stops after the first value, and what follows is judged here.
  auto read = finished(text, sax_read(text, policy, false), policy.repeated);
  if (!read) return Err(read.error());
  return StrictParsed{std::move(read->value), read->end};
}

Result<StrictParsed, StrictError> parse_with(std::string_view text, SaxPolicy& policy, const std::string& repeated) {
  auto read = finished(text, sax_read(text, policy, false), repeated);
  if (!read) return Err(read.error());
  return StrictParsed{std::move(read->value), read->end};
}

Result<RecordText, StrictError> read_record(std::string_view text, std::span<const std::string_view> fields) {
  Record policy(text, fields);
  // The repeated key is passed by reference and read only inside finished, so it does not matter
  // that the pass may run after this argument is bound.
  auto read = finished(text, sax_read(text, policy, false), policy.repeated);
  if (!read) return Err(read.error());
  return RecordText{std::move(read->value), read->end, std::move(policy.member_end), std::move(policy.item_end)};
}

// `required` must not exceed the number of fields, as `seen` has one entry for each. An object's
// fields reach `take` before missing ones are looked for, so a caller may hold some values when an
// error comes back; an array's length is checked before the first call.
Result<void, StrictError> read_struct(std::string_view text, std::span<const std::string_view> fields,
                                      std::size_t required, std::string_view name, const TakeField& take) {
  auto read = read_record(text, fields);
  if (!read) return Err(read.error());
  const Json& v = read->value;
  const auto fault = [&](size_t pos, const std::string& message) { return Err(fault_at(text, pos, message)); };
  const std::string length_word = "invalid length ";
  if (v.is_object()) {
    std::vector<bool> seen(fields.size());
    for (const auto& [key, value] : v.items()) {
      const auto f = std::find(fields.begin(), fields.end(), key);
      if (f == fields.end()) continue;
      const auto field = static_cast<std::size_t>(f - fields.begin());
      // The fault is placed just past the member's value, while a missing field, having no place
      // of its own, is reported at the end of the object.
      if (auto took = take(field, value); !took) return fault(read->member_end[key], took.error());
      seen[field] = true;
    }
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return fault(read->end, "missing field `" + std::string(fields[i]) + "`");
    return {};
  }
  // With four fields of which two are required, one item or five are refused, and three items go
  // to `take` as fields 0, 1 and 2.
  if (v.is_array()) {
    if (v.size() < required)
      return fault(read->end, length_word + std::to_string(v.size()) + ", expected struct " + std::string(name) +
                                  " with " + std::to_string(fields.size()) + " elements");
    if (v.size() > fields.size())
      return fault(read->end, length_word + std::to_string(v.size()) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto took = take(i, v[i]); !took) return fault(read->item_end[i], took.error());
    return {};
  }
  return fault(read->end, invalid_type(v, "struct " + std::string(name)));
}

StrictError fault_at(std::string_view text, size_t pos, const std::string& message) {
  return StrictError{message + position_suffix(text, pos)};
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + found_word(value) + ", expected " + std::string(expected);
}

// The parser stores integers without a minus sign as unsigned, so parsed integers that reach the
// second test are negative. With a max of 4294967295, 4294967296 is an invalid value, while 1.0 is
// a float and so an invalid type.
Result<std::uint64_t, std::string> unsigned_field(const Json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
    return Err("invalid value: integer `" + value.dump() + "`, expected " + std::string(expected));
  }
  if (value.is_number_integer())
    return Err("invalid value: integer `" + value.dump() + "`, expected " + std::string(expected));
  return Err(invalid_type(value, expected));
}

Result<std::string, std::string> string_field(const Json& value) {
  if (!value.is_string()) return Err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

}  // namespace jiv::json_text
