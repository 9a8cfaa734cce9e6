/*
 * Reduces an agent's last message to plain text for a one-line display, with a pull request's
 * session as the fallback.
 */
#include "mux/view/row_message.h"

namespace jiv::client {

std::string strip_md(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == '#') ++i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string out;
  out.reserve(text.size() - i);
  for (; i < text.size(); ++i) {
    if (text[i] == '`') continue;
    // Both stars of a pair go, while a lone "*" is kept, so "***a" becomes "*a".
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> row_message_text(const proto::AgentRow& row) {
  if (row.tail && !row.tail->empty()) return strip_md(*row.tail);
  if (row.pr) return "attach " + row.pr_session_short.value_or("no session");
  return std::nullopt;
}

}  // namespace jiv::client
