#include "backlog/birth/md_field.h"

namespace jiv::backlog::birth {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The reading of "(?m)^\s*{key}:\s*(.+)": blanks (line breaks among them) may
// come before the key and after the colon, and the value is the rest of the line
// the first non-blank character after the colon stands on.
std::optional<std::string> scan_md_field(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (std::size_t line = 0; line <= text.size();) {
    std::size_t at = line;
    while (at < text.size() && blank(text[at])) ++at;
    if (text.substr(at, key.size()) == key && at + key.size() < text.size() && text[at + key.size()] == ':') {
      std::size_t v = at + key.size() + 1, ws = v;
      while (ws < text.size() && blank(text[ws])) ++ws;
      std::size_t start = ws;
      if (ws == text.size()) {
        // Only blanks remain: the value is the last of them that is not a line break.
        start = std::string_view::npos;
        for (std::size_t k = ws; k > v; --k)
          if (text[k - 1] != '\n') {
            start = k - 1;
            break;
          }
      }
      if (start != std::string_view::npos) {
        std::size_t end = text.find('\n', start);
        std::string_view value =
            trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (value.size() >= 2 &&
            ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    std::size_t nl = text.find('\n', line);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::birth
