#include "base/json_text/strict.h"

#include "base/json_text/sax_core.h"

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

}  // namespace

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
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (v.is_array()) return "sequence";
  return "map";
}

Result<StrictParsed, StrictError> parse_strict(std::string_view text) {
  Strict policy;
  // Not whole: the read stops after the first value, and what follows is judged here.
  SaxRead read = sax_read(text, policy, false);
  if (read.stop) {
    const SaxStop& s = *read.stop;
    switch (s.kind) {
      case SaxStop::Kind::syntax:
        return Err(StrictError{library_error_text(s.library_text) + position_suffix(text, s.library_pos)});
      case SaxStop::Kind::too_deep:
        return Err(StrictError{"recursion limit exceeded" + position_suffix(text, s.pos)});
      case SaxStop::Kind::refused:
        return Err(StrictError{"duplicate field `" + policy.repeated + "`" + position_suffix(text, s.pos)});
    }
  }
  if (!read.complete) return Err(StrictError{"EOF while parsing a value" + position_suffix(text, text.size())});
  // After a number the lexer has read one byte past it; that byte is judged here too.
  size_t i = read.end;
  auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  if (read.value.is_number() && i > 0 && i <= text.size() && !number_char(text[i - 1])) --i;
  for (size_t j = i; j < text.size(); ++j)
    if (!json_space(text[j])) return Err(StrictError{"trailing characters" + position_suffix(text, j + 1)});
  return StrictParsed{std::move(read.value), read.end};
}

}  // namespace jiv::json_text
