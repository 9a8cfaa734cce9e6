#include <chrono>
#include <system_error>

#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "os/file_lock/file_lock.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;
using fields::meta_of;
using fields::nonempty;
using fields::text_of;
using fields::text_or_empty;

namespace {


bool any_chat_file(const fs::path& chats) {
  std::error_code ec;
  for (fs::directory_iterator it(chats, ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_regular_file(it->path() / "messages.jsonl", ec)) return true;
  return false;
}

Result<void, std::string> stamp_under_lock(const fs::path& chats, const fs::path& index, const fs::path& bus) {
  // Check, import and stamp are one step across processes: two first uses
  // must not both import the whole bus history.
  auto lock = lock_import(index);
  if (!lock) return Err(lock.error());
  auto conn = open_index(index);
  if (!conn) return Err(conn.error());
  auto stamp = meta_value(*conn, "migrated_at");
  if (!stamp) return Err(stamp.error());
  if (*stamp) return {};
  std::string value;
  if (any_chat_file(chats)) {
    value = "recovered:" + time_text::now_rfc3339_like();
  } else {
    auto counts = migrate_import(chats, bus);
    if (!counts) return Err(counts.error());
    value = time_text::now_rfc3339_like() + ":" + import_summary(*counts);
  }
  return set_meta_value(*conn, "migrated_at", value);
}

Result<void, std::string> first_use(const fs::path& chats, const fs::path& index, const fs::path& bus) {
  // Every recording asks; once stamped, a read-only look answers without the
  // store lock and the schema batch.
  if (std::error_code ec; fs::exists(index, ec))
    if (auto ro = store_conn::open_read(index))
      if (auto stamp = meta_value(*ro, "migrated_at"); stamp && *stamp) return {};
  {
    auto conn = open_index(index);
    if (!conn) return Err(conn.error());
    auto stamp = meta_value(*conn, "migrated_at");
    if (!stamp) return Err(stamp.error());
    if (*stamp) return {};
  }
  return stamp_under_lock(chats, index, bus);
}

Result<Recorded, std::string> file_delivery(const fs::path& chats, const std::string& chat, Json row) {
  if (auto r = append_chat_line(chats / chat, row); !r) return Err(r.error());
  return Recorded{Recorded::Kind::Delivery, chat};
}

}  // namespace

Result<file_lock::FileLock, std::string> lock_import(const fs::path& index) {
  fs::path lock_path = index;
  lock_path += ".import.lock";
  auto lock = file_lock::lock_exclusive(lock_path, std::chrono::seconds(10), std::chrono::milliseconds(50));
  if (!lock) return Err("import lock: " + lock.error().message());
  return std::move(*lock);
}

Result<Recorded, std::string> record(const fs::path& chats, const Json& line) {
  return record_at(chats, index_path(), bus_append_live_path(), line);
}

Result<Recorded, std::string> record_at(const fs::path& chats, const fs::path& index, const fs::path& bus,
                                        const Json& line) {
  if (auto r = first_use(chats, index, bus); !r) return Err(r.error());
  const Recorded nothing;
  if (!line.is_object()) return nothing;
  const std::string kind = text_or_empty(line, "kind");
  const std::string delivery = text_or_empty(line, "delivery");

  if ((kind == "send" || kind == "announce") && delivery.empty()) {
    auto m = message_line(line);
    if (!m) return nothing;
    const fs::path dir = chats / m->chat_id;
    // The duplicate test runs under the chat lock, so one line recorded twice
    // at once is filed once.
    auto lock = lock_chat(dir);
    if (!lock) return Err(lock.error());
    if (chat_holds_message(dir, text_or_empty(line, "id"))) return nothing;
    if (auto r = append_chat_line_locked(dir, m->row); !r) return Err(r.error());
    return Recorded{Recorded::Kind::Message, m->chat_id};
  }

  if (kind == "send" || kind == "announce") {
    const std::string id = text_or_empty(line, "id");
    if (id.empty()) return nothing;
    auto chat = chat_of_message(chats, index, id);
    if (!chat) return Err(chat.error());
    std::string chat_id;
    if (*chat) {
      chat_id = **chat;
    } else {
      auto m = message_line(line);
      if (!m) return nothing;
      chat_id = m->chat_id;
      if (auto r = append_chat_line(chats / chat_id, m->row); !r) return Err(r.error());
    }
    return file_delivery(chats, chat_id,
                         delivery_row(chat_id, id, text_or_empty(line, "to"), delivery, text_or_empty(line, "ts")));
  }

  if (kind == "landed") {
    static const Json empty = Json::object();
    auto m = line.find("meta");
    const Json& meta = m != line.end() && m->is_object() ? *m : empty;
    const std::string landed = text_or_empty(meta, "landed");
    if (landed.empty()) return nothing;
    auto chat = chat_of_message(chats, index, landed);
    if (!chat) return Err(chat.error());
    if (!*chat) return nothing;
    auto s = meta.find("session");
    const std::string session = s != meta.end() && s->is_string() ? s->get<std::string>() : text_or_empty(line, "to");
    return file_delivery(chats, **chat, delivery_row(**chat, landed, session, "landed", text_or_empty(line, "ts")));
  }
  return nothing;
}

}  // namespace jiv::chats
