#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/index_lease.h"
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
  auto lease = IndexLease::take(index);
  if (!lease) return Err(lease.error());
  lease->wrote();
  auto stamp = meta_value(lease->conn(), "migrated_at");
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
  return set_meta_value(lease->conn(), "migrated_at", value);
}

Result<void, std::string> first_use(const fs::path& chats, const fs::path& index, const fs::path& bus) {
  // Every recording asks, on the connection this thread keeps.
  {
    auto lease = IndexLease::take(index);
    if (!lease) return Err(lease.error());
    auto stamp = meta_value(lease->conn(), "migrated_at");
    if (!stamp) return Err(stamp.error());
    if (*stamp) return {};
  }
  return stamp_under_lock(chats, index, bus);
}

// The last line of a chat file as the upkeep splits it, read from the end;
// nothing for a missing or empty file, or one that cannot be read.
struct Tail {
  bool lines = false;  // the file has at least one line
  std::string last;
};
std::optional<Tail> tail_of(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Tail{};
    return std::nullopt;
  }
  struct stat st {};
  std::optional<Tail> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out = Tail{};
    const off_t size = st.st_size;
    std::string buf;
    off_t from = size;
    for (off_t chunk = 4096; from > 0; chunk *= 2) {
      const off_t start = from > chunk ? from - chunk : 0;
      std::string part(static_cast<size_t>(from - start), '\0');
      if (::pread(fd, part.data(), part.size(), start) != static_cast<ssize_t>(part.size())) {
        out.reset();
        break;
      }
      buf.insert(0, part);
      from = start;
      // The final "\n" ends the last line and starts no other.
      const size_t end = !buf.empty() && buf.back() == '\n' ? buf.size() - 1 : buf.size();
      const size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (nl != std::string::npos || from == 0) {
        out->lines = size > 0;
        out->last = buf.substr(nl == std::string::npos ? 0 : nl + 1, end - (nl == std::string::npos ? 0 : nl + 1));
        if (!out->last.empty() && out->last.back() == '\r') out->last.pop_back();
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// One chat's lock, held with what the index says of the chat. While the
// index's markers match the file (its stored last-line hash is the file's last
// line now), the index holds every message row of the file, so it answers the
// duplicate test without the file being read, and each append moves the
// markers on with it. Otherwise the file answers, and after the appends the
// chat is derived again from its file so that the next recording finds it
// current. The chat files stay the truth: the index is only written here,
// never trusted, when it cannot be proved to match.
class ChatAppend {
 public:
  static Result<ChatAppend, std::string> begin(const fs::path& chats, std::string chat_id, const fs::path& index) {
    const fs::path dir = chats / chat_id;
    auto lock = lock_chat(dir);
    if (!lock) return Err(lock.error());
    ChatAppend a(dir, std::move(chat_id), std::move(*lock));
    if (auto lease = IndexLease::take(index)) a.index_.emplace(std::move(*lease));
    a.read_markers();
    return a;
  }

  ChatAppend(ChatAppend&&) noexcept = default;
  ChatAppend& operator=(ChatAppend&&) = delete;
  ~ChatAppend() {
    // A chat the index could not vouch for is derived again from its file, so
    // the next recording finds it current; the index is derived data, so a
    // failure here only leaves it to the readers' upkeep.
    if (index_ && appended_ && !current_) (void)refresh_chat(index_->conn(), dir_, chat_id_);
    if (index_ && appended_) index_->wrote();
  }

  const std::string& chat_id() const { return chat_id_; }

  bool holds_message(std::string_view id) {
    if (current_ && index_) {
      auto st = index_->conn().cached("SELECT 1 FROM messages WHERE chat_id = ?1 AND id = ?2");
      if (st) {
        store_conn::Rewind rewind(*st);
        (*st)->bind_all(chat_id_, id);
        if (auto row = (*st)->step()) return *row;
      }
    }
    return chat_holds_message(dir_, id);
  }

  Result<void, std::string> append(const Json& row, bool message) {
    auto line = chat_line_text(row);
    if (!line) return Err(line.error());
    if (auto r = append_chat_text_locked(dir_, *line); !r) return r;
    appended_ = true;
    if (current_) note(row, std::string_view(*line).substr(0, line->size() - 1), message);
    return {};
  }

 private:
  ChatAppend(fs::path dir, std::string chat_id, ChatLock lock)
      : dir_(std::move(dir)), chat_id_(std::move(chat_id)), lock_(std::move(lock)) {}

  void read_markers() {
    if (!index_) return;
    auto tail = tail_of(dir_ / "messages.jsonl");
    if (!tail) return;
    auto st = index_->conn().cached("SELECT msg_count, last_line_hash FROM chats WHERE chat_id = ?1");
    if (!st) return;
    store_conn::Rewind rewind(*st);
    (*st)->bind(1, chat_id_);
    auto row = (*st)->step();
    if (!row) return;
    has_row_ = *row;
    if (has_row_) {
      if ((*st)->is_null(1)) return;
      count_ = (*st)->col_int(0);
      hash_ = (*st)->col_text(1);
      current_ = tail->lines && hash_ == line_hash(tail->last);
    } else {
      // A chat the index knows nothing of is current only while its file has no line.
      current_ = !tail->lines;
    }
  }

  // Moves the markers (and, for a message, the chat's rows) on by the line
  // just appended, only from the markers proved before it: a reader that
  // derived the chat meanwhile has written what the file says.
  void note(const Json& row, std::string_view line, bool message) {
    store_conn::Conn& c = index_->conn();
    auto txn = store_conn::Txn::begin_immediate(c);
    if (!txn) return (void)(current_ = false);
    const std::string hash = line_hash(line);
    const std::string id = fields::text_or_empty(row, "id");
    const std::string ts = fields::text_or_empty(row, "ts");
    Result<void, store_conn::SqlError> moved{};
    if (has_row_ && message)
      moved = c.run(
          "UPDATE chats SET last_ts = ?1, last_msg_id = ?2, msg_count = ?3, last_line_hash = ?4 "
          "WHERE chat_id = ?5 AND msg_count = ?6 AND last_line_hash = ?7",
          ts, id, count_ + 1, hash, chat_id_, count_, hash_);
    else if (has_row_)
      moved = c.run(
          "UPDATE chats SET msg_count = ?1, last_line_hash = ?2 WHERE chat_id = ?3 AND msg_count = ?4 AND "
          "last_line_hash = ?5",
          count_ + 1, hash, chat_id_, count_, hash_);
    else if (message) {
      std::string a = fields::sender_key(row), b = fields::recipient_key(row);
      if (b < a) std::swap(a, b);
      moved = c.run(
          "INSERT OR IGNORE INTO chats(chat_id, participants, created_ts, last_ts, last_msg_id, msg_count, "
          "last_line_hash) VALUES(?1, ?2, ?3, ?3, ?4, 1, ?5)",
          chat_id_, a + "," + b, ts, id, hash);
    } else {
      // A delivery into a chat with no message row leaves it unindexed, as a refresh would.
      txn->rollback();
      return (void)(current_ = false);
    }
    if (!moved || c.changes() != 1) {
      txn->rollback();
      return (void)(current_ = false);
    }
    if (message) {
      std::optional<std::string> reply;
      if (const auto* r = fields::text_of(row, "in_reply_to")) reply = *r;
      auto ins = c.run(
          "INSERT OR IGNORE INTO messages(chat_id, id, ts, from_key, to_key, in_reply_to) VALUES(?1, ?2, ?3, ?4, "
          "?5, ?6)",
          chat_id_, id, ts, fields::sender_key(row), fields::recipient_key(row), reply);
      if (!ins) {
        txn->rollback();
        return (void)(current_ = false);
      }
    }
    if (!txn->commit()) return (void)(current_ = false);
    has_row_ = true;
    count_ += 1;
    hash_ = hash;
  }

  fs::path dir_;
  std::string chat_id_;
  ChatLock lock_;
  std::optional<IndexLease> index_;
  bool current_ = false;
  bool has_row_ = false;
  bool appended_ = false;
  int64_t count_ = 0;
  std::string hash_;
};

Result<Recorded, std::string> file_rows(const fs::path& chats, const fs::path& index, const std::string& chat,
                                        const Json* message, const Json& delivery) {
  auto a = ChatAppend::begin(chats, chat, index);
  if (!a) return Err(a.error());
  if (message)
    if (auto r = a->append(*message, true); !r) return Err(r.error());
  if (auto r = a->append(delivery, false); !r) return Err(r.error());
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
    // The duplicate test runs under the chat lock, so one line recorded twice
    // at once is filed once.
    auto a = ChatAppend::begin(chats, m->chat_id, index);
    if (!a) return Err(a.error());
    if (a->holds_message(text_or_empty(line, "id"))) return nothing;
    if (auto r = a->append(m->row, true); !r) return Err(r.error());
    return Recorded{Recorded::Kind::Message, m->chat_id};
  }

  if (kind == "send" || kind == "announce") {
    const std::string id = text_or_empty(line, "id");
    if (id.empty()) return nothing;
    auto chat = chat_of_message(chats, index, id);
    if (!chat) return Err(chat.error());
    std::optional<MessageLine> m;
    if (!*chat) {
      m = message_line(line);
      if (!m) return nothing;
    }
    const std::string chat_id = *chat ? **chat : m->chat_id;
    return file_rows(chats, index, chat_id, m ? &m->row : nullptr,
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
    return file_rows(chats, index, **chat, nullptr,
                     delivery_row(**chat, landed, session, "landed", text_or_empty(line, "ts")));
  }
  return nothing;
}

}  // namespace jiv::chats
