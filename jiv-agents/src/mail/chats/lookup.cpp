/*
 * Finds the chat that holds a message, reads its row back from the chat file, and answers from
 * that row who sent it or whether a caller is a party to it. The index is asked first and the chat
 * files are searched only when it has no entry. Chat files are matched by parsed type and id, so
 * text that merely quotes an id does not count.
 */
#include <system_error>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "mail/chats/chats.h"
#include "mail/chats/index_lease.h"
#include "mail/chats/row_fields.h"
#include "os/safe_read/safe_read.h"
#include "registry/select/agent_ref.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;
using fields::meta_of;
using fields::nonempty;
using fields::text_of;
using fields::text_or_empty;

namespace {



// The first line of a chat file that is the message row `id`, or null.
std::optional<Json> message_row_in(const fs::path& chat_dir, std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto text = safe_read::read_regular(chat_dir / "messages.jsonl", safe_read::kStoreDocCap);
  if (!text) return std::nullopt;
  std::string_view all(*text);
  // Only the lines that hold the id can be its row: search the whole text for
  // it and parse just those lines.
  for (size_t hit = all.find(id); hit != std::string_view::npos;) {
    // The hit may lie in the middle of a line, such as an id quoted in a body, so the search
    // widens to the whole line before parsing.
    const size_t begin = all.rfind('\n', hit) == std::string_view::npos ? 0 : all.rfind('\n', hit) + 1;
    size_t end = all.find('\n', hit);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json_text::parse(line);
    if (v && v->is_object()) {
      const auto* type = text_of(*v, "type");
      const auto* vid = text_of(*v, "id");
      if (type && *type == "message" && vid && *vid == id) return std::move(*v);
    }
    // Searching resumes at the line's end, so a line naming the id several times is parsed once.
    hit = end < all.size() ? all.find(id, end) : std::string_view::npos;
  }
  return std::nullopt;
}

// Folds ASCII capitals so addresses compare without case; text starting with "ses_" is returned as
// it is, because its case counts.
std::string normal(std::string_view t) {
  if (t.substr(0, 4) == "ses_") return std::string(t);
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `c` must already have gone through normal(). A non-empty `primary` decides alone, even when a
// candidate would match.
bool side_matches(const std::string& c, const std::string* primary, std::initializer_list<const std::string*> cands) {
  if (primary && !primary->empty()) return normal(*primary) == c;
  for (const auto* cand : cands) {
    if (!cand || cand->empty()) continue;
    const std::string n = normal(*cand);
    if (n == c) return true;
    // An eight-character candidate may be a shortened id: "abcdef12" matches the caller
    // "abcdef12-34", but a seven-character one must be equal in full.
    if (n.size() == 8 && c.size() >= 8 && c.compare(0, 8, n) == 0) return true;
  }
  return false;
}

}  // namespace

// An error comes only from the index; a directory walk that fails ends early and reads as no chat
// found.
Result<std::optional<std::string>, std::string> chat_of_message(const fs::path& chats, const fs::path& index,
                                                                std::string_view id) {
  {
    auto lease = IndexLease::take(index);
    if (!lease) return Err(lease.error());
    auto st = lease->conn().cached("SELECT chat_id FROM messages WHERE id = ?1 LIMIT 1");
    if (!st) return Err("index query: " + st.error().message());
    // Declared after the lease, so it is destroyed first and the statement is rewound before the
    // connection goes back.
    store_conn::Rewind rewind(*st);
    (*st)->bind(1, id);
    auto row = (*st)->step();
    if (!row) return Err("index row: " + row.error().message());
    if (*row) return std::optional<std::string>((*st)->col_text(0));
  }
  std::error_code ec;
  for (fs::directory_iterator it(chats, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name)) continue;
    if (chat_holds_message(it->path(), id)) return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

bool chat_holds_message(const fs::path& chat_dir, std::string_view id) {
  return message_row_in(chat_dir, id).has_value();
}

// Returns nothing when the lookup fails or the row is gone. Otherwise a unique registry match
// gives the name, then the row's own from_name, then its raw `from`.
std::optional<std::string> message_sender(std::string_view msg_id) {
  const fs::path chats = chats_dir();
  auto chat = chat_of_message(chats, index_path(), msg_id);
  if (!chat || !*chat) return std::nullopt;
  auto row = message_row_in(chats / **chat, msg_id);
  if (!row) return std::nullopt;
  const std::string from = text_of(*row, "from") ? *text_of(*row, "from") : "";
  const std::string* session = nonempty(*row, "from_session");
  // The session is preferred over `from` as the address to resolve.
  const std::string address = session ? *session : from;
  const fs::path registry = paths::AgentsHome::shared_registry_json();
  if (auto doc = registry_store::read(registry))
    if (auto decoded = state::decode_registry_value(registry, std::move(*doc))) {
      auto r = agent_ref::resolve_address(decoded->registry.agents, address, agent_ref::every_row());
      if (r.kind == agent_ref::Resolved::Kind::Unique && r.row) return r.row->name;
    }
  if (const auto* name = nonempty(*row, "from_name")) return *name;
  if (!from.empty()) return from;
  return std::nullopt;
}

bool caller_in_message(const Json& row, std::string_view caller) {
  const std::string c = normal(caller);
  if (side_matches(c, text_of(row, "from_session"), {text_of(row, "from")})) return true;
  const std::string* to_session = nonempty(row, "to_session");
  // The recipient session may sit at the top level or under `meta`; the nested one is read only
  // when the first is missing or empty.
  if (!to_session)
    if (auto m = row.find("meta"); m != row.end() && m->is_object()) to_session = text_of(*m, "to_session");
  return side_matches(c, to_session, {text_of(row, "to_key"), text_of(row, "to")});
}

}  // namespace jiv::chats
