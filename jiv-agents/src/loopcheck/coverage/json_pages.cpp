#include "loopcheck/coverage/json_pages.h"

#include <cstddef>

namespace jiv::loopcheck::coverage {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the array or object that opens at `at`, or npos when it is torn.
std::size_t container_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of a scalar at `at`: the next blank or bracket (a string to its quote).
std::size_t scalar_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && !blank(text[i]) && text[i] != '[' && text[i] != '{' && text[i] != '"') ++i;
  return i;
}

}  // namespace

std::optional<std::vector<json_text::Json>> parse_json_pages(std::string_view text) {
  std::vector<json_text::Json> out;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at == text.size()) return out;
    std::size_t end = text[at] == '[' || text[at] == '{' ? container_end(text, at) : scalar_end(text, at);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = json_text::parse(text.substr(at, end - at));
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
    at = end;
  }
}

}  // namespace jiv::loopcheck::coverage
