#include "drivers/claude/claude_rows.h"

#include "base/json_text/json_text.h"

namespace jiv::claude_rows {

std::uint64_t tool_uses(std::string_view rows) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < rows.size()) {
    std::size_t nl = rows.find('\n', pos);
    std::string_view line = rows.substr(pos, (nl == std::string_view::npos ? rows.size() : nl) - pos);
    pos = nl == std::string_view::npos ? rows.size() : nl + 1;
    // Only a row naming a tool use can count one, so the rest are never parsed.
    if (line.find("\"tool_use\"") == std::string_view::npos) continue;
    if (auto v = json_text::parse(line)) n += row_tool_uses(*v);
  }
  return n;
}

std::uint64_t row_tool_uses(const json_text::Json& row) {
  if (!row.is_object()) return 0;
  auto msg = row.find("message");
  if (msg == row.end() || !msg->is_object()) return 0;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& c : *content)
    if (c.is_object())
      if (auto t = c.find("type"); t != c.end() && t->is_string() && t->get_ref<const std::string&>() == "tool_use") ++n;
  return n;
}

}  // namespace jiv::claude_rows
