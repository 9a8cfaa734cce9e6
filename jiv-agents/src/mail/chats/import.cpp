/*
 * Turns the lines of an older mail bus into per-chat message and delivery rows. Both entry points
 * walk the bus once, collect rows in a Batch and write them only after the walk, so an error
 * before that point leaves the chats unchanged. The full import links deliveries and landings to
 * messages through the ids met so far on the bus. The other adds only messages whose id is in
 * neither the index nor the chat files.
 */
#include <map>
#include <set>
#include <system_error>

#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "mail/control_drain/mail_control_drain.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;
using fields::meta_of;
using fields::nonempty;
using fields::text_of;
using fields::text_or_empty;

namespace {



// Rows gathered per chat, written chat by chat in the order the chats began.
struct Batch {
  std::map<std::string, std::vector<Json>> rows;
  // Holds each key of `rows` exactly once, since the map alone would sort chats by id and lose the
  // order they began in.
  std::vector<std::string> order;
  void add(const std::string& chat, Json row) {
    auto [it, fresh] = rows.try_emplace(chat);
    if (fresh) order.push_back(chat);
    it->second.push_back(std::move(row));
  }
  // Holds one chat lock at a time, for all of that chat's rows. A failure stops the writing, but
  // chats already written keep their new rows.
  Result<void, std::string> write(const fs::path& chats) const {
    for (const auto& chat : order) {
      auto lock = lock_chat(chats / chat);
      if (!lock) return Err(lock.error());
      for (const auto& row : rows.at(chat))
        if (auto r = append_chat_line_locked(chats / chat, row); !r) return r;
    }
    return {};
  }
};

}  // namespace

std::string import_summary(const ImportCounts& c) {
  return "imported " + std::to_string(c.messages) + " message(s), " + std::to_string(c.deliveries) +
         " delivery(ies), skipped " + std::to_string(c.skipped);
}

// Duplicates are judged against this bus alone; rows already in the chats are not consulted. For
// example, a send of m1 without a delivery, a send of m1 with one, then a landing of m1 give 1
// message, 2 deliveries and 0 skipped.
Result<ImportCounts, std::string> migrate_import(const fs::path& chats, const fs::path& bus) {
  ImportCounts n;
  std::map<std::string, std::string> seen;  // message id -> chat id
  Batch batch;
  for (const auto& line : mail_control_drain::read_bus_segments(bus)) {
    const std::string kind = text_or_empty(line, "kind");
    const std::string delivery = text_or_empty(line, "delivery");
    if ((kind == "send" || kind == "announce") && delivery.empty()) {
      auto m = message_line(line);
      if (!m || seen.count(text_or_empty(line, "id"))) {
        ++n.skipped;
        continue;
      }
      seen.emplace(text_or_empty(line, "id"), m->chat_id);
      batch.add(m->chat_id, std::move(m->row));
      ++n.messages;
    } else if (kind == "send" || kind == "announce") {
      const std::string id = text_or_empty(line, "id");
      if (id.empty()) {
        ++n.skipped;
        continue;
      }
      std::string chat;
      if (auto it = seen.find(id); it != seen.end()) {
        chat = it->second;
      } else {
        // A delivery can be the first line to carry its message, so the message row is added ahead
        // of the delivery row.
        auto m = message_line(line);
        if (!m) {
          ++n.skipped;
          continue;
        }
        chat = m->chat_id;
        seen.emplace(id, chat);
        batch.add(chat, std::move(m->row));
        ++n.messages;
      }
      batch.add(chat, delivery_row(chat, id, text_or_empty(line, "to"), delivery, text_or_empty(line, "ts")));
      ++n.deliveries;
    } else if (kind == "landed") {
      const Json& meta = meta_of(line);
      const std::string landed = text_or_empty(meta, "landed");
      // Only messages met earlier in the walk can match, so a landing that comes before its
      // message is skipped.
      auto it = landed.empty() ? seen.end() : seen.find(landed);
      if (it == seen.end()) {
        ++n.skipped;
        continue;
      }
      auto s = meta.find("session");
      // The session named in the metadata takes precedence; the line's recipient stands in when it
      // is absent or not a string.
      const std::string session =
          s != meta.end() && s->is_string() ? s->get<std::string>() : text_or_empty(line, "to");
      batch.add(it->second, delivery_row(it->second, landed, session, "landed", text_or_empty(line, "ts")));
      ++n.deliveries;
    } else {
      ++n.skipped;
    }
  }
  if (auto w = batch.write(chats); !w) return Err(w.error());
  return n;
}

Result<ImportCounts, std::string> migrate_missing(const fs::path& chats, const fs::path& index, const fs::path& bus) {
  // Read before the known ids are gathered, so a message stored in the meantime counts as known
  // instead of being added twice.
  const auto lines = mail_control_drain::read_bus_segments(bus);
  std::set<std::string> known;
  {
    auto conn = open_index(index);
    if (!conn) return Err(conn.error());
    auto st = conn->prepare("SELECT id FROM messages");
    if (!st) return Err("index query: " + st.error().message());
    while (true) {
      auto row = st->step();
      if (!row) return Err("index row: " + row.error().message());
      if (!*row) break;
      known.insert(st->col_text(0));
    }
  }
  auto dirs = chat_dirs(chats, true);
  if (!dirs) return Err(dirs.error());
  // The chat files are read as well as the index, so a row the index lacks still counts as known.
  for (const auto& dir : *dirs)
    for (const auto& m : read_chat_lines(dir / "messages.jsonl").messages)
      if (auto id = m.find("id"); id != m.end() && id->is_string()) known.insert(id->get<std::string>());
  ImportCounts n;
  Batch batch;
  for (const auto& line : lines) {
    const std::string kind = text_or_empty(line, "kind");
    // Other kinds, landings included, are passed over without being counted as skipped.
    if (kind != "send" && kind != "announce") continue;
    const std::string id = text_or_empty(line, "id");
    if (!id.empty() && known.count(id)) {
      ++n.skipped;
      continue;
    }
    auto m = message_line(line);
    if (!m) {
      ++n.skipped;
      continue;
    }
    // Later bus lines with the same id now count as skipped, so a message is added once even if
    // the bus repeats it.
    known.insert(id);
    const std::string chat = m->chat_id;
    batch.add(chat, std::move(m->row));
    ++n.messages;
    if (const std::string delivery = text_or_empty(line, "delivery"); !delivery.empty()) {
      batch.add(chat, delivery_row(chat, id, text_or_empty(line, "to"), delivery, text_or_empty(line, "ts")));
      ++n.deliveries;
    }
  }
  if (auto w = batch.write(chats); !w) return Err(w.error());
  return n;
}

}  // namespace jiv::chats
