/*
 * Keeps the SQLite index in step with the chat files it is derived from. scan_chat reads one file
 * into its message rows, a line count and a hash of the last line, and refresh_rows replaces a
 * chat's index rows with that result. ensure_index compares the stored count and hash with a fresh
 * scan, refreshes the chats that differ and then drops those whose file is gone. rebuild_index_at
 * instead empties the tables and refills them in one transaction.
 */
#include <sys/stat.h>

#include <system_error>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;
using fields::meta_of;
using fields::nonempty;
using fields::text_of;
using fields::text_or_empty;

namespace {


std::string sender_key(const Json& row) {
  auto s = row.find("from_session");
  if (s != row.end() && s->is_string() && !s->get_ref<const std::string&>().empty()) return s->get<std::string>();
  auto f = row.find("from");
  return f != row.end() && f->is_string() ? f->get<std::string>() : "unknown";
}

// A stored `to_key` wins over the raw `to`. message_line adds no `to_key` to an announcement, so
// its `to` text, such as "fleet:blue", becomes the recipient.
std::string recipient_key(const Json& row) {
  auto k = row.find("to_key");
  if (k != row.end() && k->is_string() && !k->get_ref<const std::string&>().empty()) return k->get<std::string>();
  auto t = row.find("to");
  return t != row.end() && t->is_string() ? t->get<std::string>() : "unknown";
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Result<void, std::string> drop_chat(store_conn::Conn& conn, std::string_view chat_id) {
  if (auto r = conn.run("DELETE FROM chats WHERE chat_id = ?1", chat_id); !r)
    return Err("index delete: " + r.error().message());
  if (auto r = conn.run("DELETE FROM messages WHERE chat_id = ?1", chat_id); !r)
    return Err("index delete: " + r.error().message());
  return {};
}

// Opens no transaction, so the caller must hold one around it. True means the chat has rows
// afterwards, false that it has no file or no message and was removed from the index.
Result<bool, std::string> refresh_rows(store_conn::Conn& conn, const fs::path& chat_dir, std::string_view chat_id) {
  const fs::path file = chat_dir / "messages.jsonl";
  if (!regular(file)) {
    if (auto r = drop_chat(conn, chat_id); !r) return Err(r.error());
    return false;
  }
  auto scan = scan_chat(file);
  if (!scan) return Err(scan.error());
  if (scan->messages.empty()) {
    if (auto r = drop_chat(conn, chat_id); !r) return Err(r.error());
    return false;
  }
  const Json& first = scan->messages.front();
  const Json& last = scan->messages.back();
  std::string a = sender_key(first), b = recipient_key(first);
  // Sorted so that the pair reads the same whoever wrote first: "bob" to "amy" is stored as
  // "amy,bob".
  if (b < a) std::swap(a, b);
  auto up = conn.run(
      "INSERT INTO chats(chat_id, participants, created_ts, last_ts, last_msg_id, msg_count, last_line_hash) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(chat_id) DO UPDATE SET participants = excluded.participants, "
      "created_ts = excluded.created_ts, last_ts = excluded.last_ts, last_msg_id = excluded.last_msg_id, "
      "msg_count = excluded.msg_count, last_line_hash = excluded.last_line_hash",
      chat_id, a + "," + b, text_or_empty(first, "ts"), text_or_empty(last, "ts"), text_or_empty(last, "id"),
      scan->count, scan->last_line_hash);
  if (!up) return Err("index upsert: " + up.error().message());
  // The old message rows go first: the insert below ignores an id already present, so without this
  // a changed message would keep its old values.
  if (auto r = conn.run("DELETE FROM messages WHERE chat_id = ?1", chat_id); !r)
    return Err("index delete: " + r.error().message());
  // An id repeated within one file keeps its first row, and rows without an id share the empty
  // one.
  auto ins = conn.prepare(
      "INSERT OR IGNORE INTO messages(chat_id, id, ts, from_key, to_key, in_reply_to) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!ins) return Err("index insert: " + ins.error().message());
  for (const auto& m : scan->messages) {
    ins->reset();
    std::optional<std::string> reply;
    if (auto r = m.find("in_reply_to"); r != m.end() && r->is_string()) reply = r->get<std::string>();
    ins->bind_all(std::string(chat_id), text_or_empty(m, "id"), text_or_empty(m, "ts"), sender_key(m),
                  recipient_key(m), reply);
    if (auto r = ins->run(); !r) return Err("index insert: " + r.error().message());
  }
  return true;
}

}  // namespace

Result<ChatScan, std::string> scan_chat(const fs::path& chat_file) {
  auto text = safe_read::read_regular(chat_file, safe_read::kStoreDocCap);
  if (!text) return Err("chat read " + chat_file.string() + ": " + text.error().reason);
  if (!text::valid_utf8(*text)) return Err("chat read " + chat_file.string() + ": stream did not contain valid UTF-8");
  ChatScan scan;
  std::string_view all(*text), last;
  chats::fields::for_each_line(all, [&](std::string_view line) {
    // Set before the blank test, so the hash covers the last line even when it is blank. The view
    // stays valid because `text` outlives it.
    last = line;
    if (text::trim(line).empty()) return true;
    // Deliveries and lines that do not parse count as well: two messages, one delivery and one
    // broken line give 4. The total is a marker of change rather than a number of messages.
    ++scan.count;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) return true;
    if (auto t = v->find("type"); t != v->end() && *t == "message") scan.messages.push_back(std::move(*v));
    return true;
  });
  const auto d = digest::sha256(last);
  scan.last_line_hash = text::hex_lower(d.data(), 8);
  return scan;
}

// One transaction per chat: a failure part-way must not leave markers that
// match the file over message rows that are missing.
Result<bool, std::string> refresh_chat(store_conn::Conn& conn, const fs::path& chat_dir, std::string_view chat_id) {
  auto txn = store_conn::Txn::begin_immediate(conn);
  if (!txn) return Err("index begin: " + txn.error().message());
  auto done = refresh_rows(conn, chat_dir, chat_id);
  if (!done) return done;
  if (auto c = txn->commit(); !c) return Err("index commit: " + c.error().message());
  return done;
}

Result<void, std::string> ensure_index(store_conn::Conn& conn, const fs::path& chats) {
  // A missing directory is an error here; taken as empty, it would make the last loop drop every
  // chat from the index.
  auto dirs = chat_dirs(chats, false);
  if (!dirs) return Err(dirs.error());
  for (const auto& dir : *dirs) {
    const std::string name = dir.filename().string();
    const fs::path file = dir / "messages.jsonl";
    std::optional<int64_t> count;
    std::optional<std::string> hash;
    bool stored = false;
    if (auto st = conn.prepare("SELECT msg_count, last_line_hash FROM chats WHERE chat_id = ?1")) {
      st->bind(1, name);
      if (auto row = st->step(); row && *row) {
        stored = true;
        count = st->col_int(0);
        if (!st->is_null(1)) hash = st->col_text(1);
      }
    }
    auto scan = scan_chat(file);
    if (!scan) return Err(scan.error());
    // A failed lookup leaves `stored` false and leads to a refresh. So does a chat holding only
    // delivery rows, which gets no index row and is therefore gone through on each call.
    if (!stored || !hash || *count != scan->count || *hash != scan->last_line_hash)
      if (auto r = refresh_chat(conn, dir, name); !r) return Err(r.error());
  }
  auto ids = conn.prepare("SELECT chat_id FROM chats");
  if (!ids) return Err("index read: " + ids.error().message());
  // Collected first, so that the table is not changed while the SELECT is still stepping through
  // it.
  std::vector<std::string> gone;
  while (true) {
    auto row = ids->step();
    if (!row || !*row) break;
    const std::string id = ids->col_text(0);
    if (!regular(chats / id / "messages.jsonl")) gone.push_back(id);
  }
  for (const auto& id : gone)
    if (auto r = drop_chat(conn, id); !r) return Err(r.error());
  return {};
}

Result<std::string, std::string> rebuild_index_at(const fs::path& index, const fs::path& chats) {
  auto conn = open_index(index);
  if (!conn) return Err(conn.error());
  auto txn = store_conn::Txn::begin_immediate(*conn);
  if (!txn) return Err("index begin: " + txn.error().message());
  // The clearing is part of the transaction, so other connections see the old index until the
  // commit. The meta table is left alone.
  if (auto r = conn->exec("DELETE FROM chats; DELETE FROM messages;"); !r)
    return Err("index clear: " + r.error().message());
  uint64_t count = 0;
  auto dirs = chat_dirs(chats, true);
  if (!dirs) return Err(dirs.error());
  for (const auto& dir : *dirs) {
    // refresh_rows is called directly because refresh_chat would begin a second transaction inside
    // this one, which SQLite refuses.
    auto r = refresh_rows(*conn, dir, dir.filename().string());
    if (!r) return Err(r.error());
    if (*r) ++count;
  }
  if (auto c = txn->commit(); !c) return Err("index commit: " + c.error().message());
  return "rebuilt " + std::to_string(count) + " chat(s)";
}

}  // namespace jiv::chats
