/*
 * Resolves a shortened message id to the one stored message it begins, or to an error that says
 * why it could not.
 */
#include "base/text/text.h"
#include "mail/chats/chats.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

Result<Resolved, std::string> resolve_prefix(std::string_view prefix) {
  return resolve_prefix_at(index_path(), chats_dir(), prefix);
}

Result<Resolved, std::string> resolve_prefix_at(const std::filesystem::path& index,
                                                const std::filesystem::path& chats, std::string_view prefix) {
  auto conn = open_index(index);
  if (!conn) return Err(conn.error());
  // The index is brought in line with the chat files before the query relies on it.
  if (auto e = ensure_index(*conn, chats); !e) return Err(e.error());
  std::string pattern;
  // LIKE wildcards in the prefix are escaped to match literally: "a_b" becomes "a\_b%".
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  auto st = conn->prepare("SELECT DISTINCT id, chat_id, ts, from_key FROM messages WHERE id LIKE ?1 ESCAPE '\\'");
  if (!st) return Err("resolve query: " + st.error().message());
  st->bind(1, pattern);
  std::vector<Resolved> found;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    // The fields are filled as id, chat, sender, time, so columns 3 and 2 are swapped against the
    // SELECT order.
    found.push_back(Resolved{st->col_text(0), st->col_text(1), st->col_text(3), st->col_text(2)});
  }
  const std::string p = text::debug_quoted(prefix);
  if (found.empty()) return Err("no stored id matches prefix " + p);
  if (found.size() > 1) {
    std::string ids;
    for (const auto& r : found) ids += (ids.empty() ? "" : ", ") + r.id;
    return Err("prefix " + p + " is ambiguous: " + ids + " candidates");
  }
  return std::move(found.front());
}

}  // namespace jiv::chats
