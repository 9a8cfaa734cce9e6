#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/index_lease.h"
#include "mail/chats/row_fields.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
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

// Where this thread last found the index stamped: the file and the wal-index
// header it read the stamp under. Every commit to the index, by anyone, writes
// a new header, so while the header is the same the stamp is still there.
struct StampSeen {
  fs::path index;
  store_conn::FileStamp file;
  store_conn::WalIndexView::Header header{};
};

// `bus` is the bus to import from on first use; none for the one the writer
// appends to, worked out only then.
Result<void, std::string> first_use(const fs::path& chats, const fs::path& index, const fs::path* bus) {
  // Every recording asks, on the connection this thread keeps.
  thread_local std::optional<StampSeen> seen;
  {
    auto lease = IndexLease::take(index);
    if (!lease) return Err(lease.error());
    std::optional<store_conn::WalIndexView::Header> header;
    if (auto view = lease->conn().wal_index()) header = view->header();
    if (header && lease->file() && seen && seen->index == index && seen->file == *lease->file() &&
        seen->header == *header)
      return {};
    auto stamp = meta_value(lease->conn(), "migrated_at");
    if (!stamp) return Err(stamp.error());
    if (*stamp) {
      if (header && lease->file()) seen = StampSeen{index, *lease->file(), *header};
      return {};
    }
  }
  seen.reset();
  return stamp_under_lock(chats, index, bus ? *bus : bus_append_live_path());
}

// The message ids of chat files as this thread last read them. Chat files are
// only appended to (the envelope rewrite replaces a file by another), so once a
// file's ids are held, a later duplicate test reads only what was appended
// since, and the test stays as cheap in a long chat as in a short one. A file
// that is another file now, is shorter, or whose last line read is no longer
// where it was, is read again in full. A process that records into a chat once
// pays no more than the plain file read: the ids are gathered from the second
// recording into the same chat on.
class ChatIdMemo {
 public:
  // Whether the chat file holds a message row `id`, as chat_holds_message
  // answers it; the caller holds the chat's lock and has the file open at `fd`.
  bool holds(const ChatFile& chat, int fd, std::string_view id) {
    caught_up_.clear();
    if (id.empty()) return false;
    auto it = files_.find(chat.file);
    if (it == files_.end()) {
      if (files_.size() >= kFiles) files_.clear();
      files_.emplace(chat.file, Held{});  // only marked: read in full next time
      return chat_holds_message(fs::path(chat.dir), id);
    }
    std::optional<bool> answer = catch_up(fd, it->second, id);
    caught_up_ = answer.has_value() ? it->first : std::string();
    if (!answer) {
      it->second = Held{};
      answer = read_whole(fs::path(chat.file), it->second, id);
    }
    if (!answer) {
      files_.erase(it);
      return chat_holds_message(fs::path(chat.dir), id);
    }
    return *answer;
  }

  // The caller, still holding the chat's lock, appended `text` (one whole
  // line, the row `row`) through the descriptor `holds` last read from. When
  // that read caught up to the end of the file, the held ids take the line as
  // the next read would, so that read need not parse it again: under the lock
  // nothing else was appended between the test and the write.
  void appended(const ChatFile& chat, const Json& row, std::string_view text) {
    if (caught_up_.empty() || caught_up_ != chat.file) return;
    auto it = files_.find(caught_up_);
    caught_up_.clear();
    if (it == files_.end() || !it->second.at_end) return;
    Held& h = it->second;
    if (auto id = row_message_id(row, text)) h.ids.insert(std::move(*id));
    h.last = std::string(text);
    h.end += static_cast<off_t>(text.size());
  }

 private:
  static constexpr size_t kFiles = 16;
  // Hashes text of either kind, so an id is looked up without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Held {
    bool read = false;
    std::uint64_t dev = 0, ino = 0;
    off_t end = 0;            // just past the last "\n" read
    std::string last;         // the bytes of the line that ends at `end`, "\n" included
    bool at_end = false;      // the last read found nothing after `end`
    std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
  };

  // Files the ids of the whole lines of `text` (which starts a line) and
  // answers whether the unfinished line after them, if any, is the row `id`.
  static bool take_lines(Held& h, std::string_view text, std::string_view id) {
    const size_t cut = text.rfind('\n');
    const std::string_view whole = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut + 1);
    fields::for_each_line(whole, [&](std::string_view line) {
      if (auto m = message_id(line)) h.ids.insert(std::move(*m));
      return true;
    });
    if (!whole.empty()) {
      const size_t before = whole.size() > 1 ? whole.rfind('\n', whole.size() - 2) : std::string_view::npos;
      h.last = std::string(whole.substr(before == std::string_view::npos ? 0 : before + 1));
      h.end += static_cast<off_t>(whole.size());
    }
    // An unfinished line is tested, never held: what is appended to it may
    // still make it no row at all.
    const std::string_view rest = text.substr(whole.size());
    h.at_end = rest.empty();
    return !rest.empty() && message_id(rest) == std::optional<std::string>(std::string(id));
  }

  // message_id of `text`, the line written for `row`, read off the row itself.
  static std::optional<std::string> row_message_id(const Json& row, std::string_view text) {
    const auto* type = fields::text_of(row, "type");
    const auto* vid = fields::text_of(row, "id");
    if (!type || *type != "message" || !vid || vid->empty() || text.find(*vid) == std::string_view::npos)
      return std::nullopt;
    return *vid;
  }

  // The id of a line that is a message row, held only when the line spells it
  // out (the file test passes over a line without the id as plain text).
  static std::optional<std::string> message_id(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A type of "message" is written out, or escaped with a backslash.
    if (line.find("message") == std::string_view::npos && line.find('\\') == std::string_view::npos)
      return std::nullopt;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) return std::nullopt;
    const auto* type = fields::text_of(*v, "type");
    const auto* vid = fields::text_of(*v, "id");
    if (!type || *type != "message" || !vid || vid->empty() || line.find(*vid) == std::string_view::npos)
      return std::nullopt;
    return *vid;
  }

  static std::optional<bool> read_whole(const fs::path& file, Held& h, std::string_view id) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      h = Held{};
      h.read = true;  // no file: held as none, so the first file is read whole
      return false;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    auto text = safe_read::read_regular(file, safe_read::kStoreDocCap);
    if (!text) return std::nullopt;
    h = Held{};
    h.read = true;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    const bool in_rest = take_lines(h, *text, id);
    return in_rest || h.ids.count(id) > 0;
  }

  // Reads what was appended since; nothing when the file is not the one held.
  static std::optional<bool> catch_up(int fd, Held& h, std::string_view id) {
    if (!h.read || h.ino == 0) return std::nullopt;
    std::optional<bool> answer;
    struct stat st {};
    const off_t from = h.end - static_cast<off_t>(h.last.size());
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == h.dev && st.st_ino == h.ino &&
        st.st_size >= h.end) {
      std::string bytes(static_cast<size_t>(st.st_size - from), '\0');
      if (::pread(fd, bytes.data(), bytes.size(), from) == static_cast<ssize_t>(bytes.size()) &&
          std::string_view(bytes).substr(0, h.last.size()) == h.last) {
        const bool in_rest = take_lines(h, std::string_view(bytes).substr(h.last.size()), id);
        answer = in_rest || h.ids.count(id) > 0;
      }
    }
    return answer;
  }

  std::unordered_map<std::string, Held> files_;
  // The file whose held ids the last test brought up to date by reading its
  // descriptor; empty when it read none that way.
  std::string caught_up_;
};

ChatIdMemo& chat_ids() {
  thread_local ChatIdMemo memo;
  return memo;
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

namespace {

Result<Recorded, std::string> record_with(const fs::path& chats, const fs::path& index, const fs::path* bus,
                                          const Json& line) {
  if (auto r = first_use(chats, index, bus); !r) return Err(r.error());
  const Recorded nothing;
  if (!line.is_object()) return nothing;
  const std::string kind = text_or_empty(line, "kind");
  const std::string delivery = text_or_empty(line, "delivery");

  if ((kind == "send" || kind == "announce") && delivery.empty()) {
    auto m = message_line(line);
    if (!m) return nothing;
    const ChatFile chat(chats, m->chat_id);
    // The duplicate test runs under the chat lock, so one line recorded twice
    // at once is filed once.
    auto lock = lock_chat(chat);
    if (!lock) return Err(lock.error());
    auto text = chat_line_text(m->row);
    if (!text) return Err(text.error());
    // One descriptor serves the test and the append.
    auto fd = open_chat_file(chat);
    if (!fd) return Err(fd.error());
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_at_end{*fd};
    if (chat_ids().holds(chat, *fd, text_or_empty(line, "id"))) return nothing;
    if (auto r = write_chat_text(*fd, *text); !r) return Err(r.error());
    chat_ids().appended(chat, m->row, *text);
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

}  // namespace

Result<Recorded, std::string> record(const fs::path& chats, const Json& line) {
  return record_with(chats, index_path(), nullptr, line);
}

Result<Recorded, std::string> record_at(const fs::path& chats, const fs::path& index, const fs::path& bus,
                                        const Json& line) {
  return record_with(chats, index, &bus, line);
}

}  // namespace jiv::chats
