/*
 * Decides where chats and their index live, derives chat ids, and does the locked appends and the
 * reads of chat files. Each chat is a directory holding messages.jsonl and a lock file beside it,
 * while the SQLite index is a separate database under the base directory. An append takes the lock
 * through lock_chat, which also makes the directory, and holds it while the row is serialized, the
 * file opened and the line written. Index users borrow a connection through IndexLease, which
 * reuses one kept by the thread while the database file is unchanged and otherwise calls
 * open_index.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "mail/chats/chats.h"
#include "mail/chats/index_lease.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {

namespace fs = std::filesystem;

namespace {

// A home of a single relative component, such as "agents", has an empty parent path; the home
// itself is used then, so that no path is built on an empty base.
fs::path home_parent() {
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  fs::path parent = home.path().parent_path();
  if (parent.empty()) return home.path();
  return parent;
}

// The parent of the agents home wins unless JIV_STATE_DIR is set to something; only then is the
// settings' state directory asked, with the .jiv under HOME as the last resort.
fs::path base_dir() {
  if (auto d = declared_dot_jiv()) return std::move(*d);
  if (auto s = backlog::settings::state_dir()) return std::move(*s);
  return default_dot_jiv();
}

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS chats(chat_id TEXT PRIMARY KEY, participants TEXT NOT NULL, created_ts TEXT NOT "
    "NULL, last_ts TEXT NOT NULL, last_msg_id TEXT, msg_count INTEGER NOT NULL DEFAULT 0, last_line_hash TEXT);"
    "CREATE TABLE IF NOT EXISTS messages(chat_id TEXT NOT NULL, id TEXT NOT NULL, ts TEXT NOT NULL, from_key TEXT "
    "NOT NULL, to_key TEXT NOT NULL, in_reply_to TEXT, PRIMARY KEY(chat_id, id));"
    "CREATE INDEX IF NOT EXISTS messages_by_id ON messages(id);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

fs::path default_dot_jiv() {
  auto home = env::var("HOME");
  return home ? fs::path(*home) / ".jiv" : fs::path("/.jiv");
}

std::optional<fs::path> declared_dot_jiv() {
  if (auto s = env::var("JIV_STATE_DIR"); s && !s->empty()) return std::nullopt;
  return home_parent();
}

fs::path index_path() {
  fs::path index = base_dir();
  index /= "db/chats.db";
  return index;
}

fs::path chats_dir() {
  // Only the operator's own configuration may move the chats: a repository's
  // .jiv/config.toml would otherwise decide where private mail is written.
  if (auto v = agents_config::config_lookup_global({"paths", "chats"}))
    if (auto s = agents_config::scalar_to_string(*v)) {
      // A value of blanks alone counts as unset and falls through to the default below.
      const auto trimmed = text::trim(*s);
      if (!trimmed.empty()) return backlog::settings::expand_home(trimmed);
    }
  return base_dir() / "chats";
}

fs::path bus_append_live_path() { return mail_control_drain::bus_log_path(home_parent()); }

Result<store_conn::Conn, std::string> open_index(const fs::path& index) {
  std::error_code ec;
  fs::create_directories(index.parent_path(), ec);
  if (ec) return Err("index dir: " + ec.message());
  // The lock is held until this function returns, so it covers both the opening and the creation
  // of the tables. The schema uses IF NOT EXISTS throughout, so running it again on an existing
  // index changes nothing.
  auto lock = graph_store::BoundedLock::acquire(index, std::chrono::seconds(10));
  if (!lock) return Err(lock.error().message());
  auto conn = store_conn::open_write(index);
  if (!conn) return Err("index open " + index.string() + ": " + conn.error().message());
  if (auto r = conn->exec(kSchema); !r) return Err("index schema: " + r.error().message());
  return std::move(*conn);
}

Result<std::optional<std::string>, std::string> meta_value(store_conn::Conn& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return Err("meta read: " + st.error().message());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return Err("meta row: " + row.error().message());
  // A missing key is a success with no value, which keeps it apart from a failed read and from a
  // stored empty text.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->col_text(0));
}

Result<void, std::string> set_meta_value(store_conn::Conn& conn, std::string_view key, std::string_view value) {
  auto r = conn.run(
      "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value);
  if (!r) return Err("meta write: " + r.error().message());
  return {};
}

std::string hash_parts(std::string_view a, std::string_view b) {
  digest::Sha256 h;
  h.update(a);
  // The separator byte keeps the border between the parts in the hash: without it "ab" with "c"
  // and "a" with "bc" would give one id.
  h.update(std::string_view("\x1f", 1));
  h.update(b);
  const auto d = h.finish();
  return text::hex_lower(d.data(), 8);
}

std::string chat_id_for_pair(std::string_view x, std::string_view y) {
  // The smaller key is hashed first, so both directions of a conversation land in the same chat:
  // "bob" to "amy" and "amy" to "bob" hash alike.
  return "chat-" + (x <= y ? hash_parts(x, y) : hash_parts(y, x));
}

std::string channel_chat_id(std::string_view scope) { return "chat-" + hash_parts("channel", scope); }

bool valid_chat_id(std::string_view t) {
  // Five characters of prefix and the 16 hex digits of eight hash bytes make 21. Upper-case digits
  // pass too, although the ids built here are lower case.
  if (t.size() != 21 || t.substr(0, 5) != "chat-") return false;
  for (char c : t.substr(5))
    if (!is_hex(c)) return false;
  return true;
}

namespace {

// `base` and `name` joined as a path joins them (no separator after an empty
// base or one ending in a separator); `name` is relative.
std::string joined(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  return base;
}

}  // namespace

// `file` is built from `dir` and `lock` from `file`, so the class must declare them in that order:
// members are initialised in declaration order, whatever this list says.
ChatFile::ChatFile(const fs::path& chats, std::string_view chat_id)
    : dir(joined(chats.native(), chat_id)), file(joined(dir, "messages.jsonl")), lock(file + ".lock") {}

ChatFile::ChatFile(const fs::path& chat_dir)
    : dir(chat_dir.native()), file(joined(dir, "messages.jsonl")), lock(file + ".lock") {}

Result<ChatLock, std::string> ChatLock::acquire(const fs::path& path) {
  return acquire_lock_file(path.native() + ".lock");
}

Result<ChatLock, std::string> ChatLock::acquire_lock_file(const std::string& lock_path) {
  // The lock file sits beside a chat file whose directory the caller made, so
  // it is opened as it is, without the directory walk of a general lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline is looked at after a try, so at least one attempt is made. A busy lock is tried
  // again after 50 ms, while another error ends the wait at once.
  for (;;) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err("chat lock: open lock " + lock_path + ": " + std::strerror(errno));
    auto l = file_lock::try_lock_descriptor(fd, lock_path);
    if (l) return ChatLock(std::move(*l));
    if (l.error().kind != file_lock::LockError::Kind::busy) return Err("chat lock: " + l.error().message());
    if (std::chrono::steady_clock::now() >= deadline) return Err("chat lock timeout after 5s at " + lock_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<std::string, std::string> chat_line_text(const Json& row) {
  try {
    std::string line;
    json_text::append_compact(line, row, false);
    line += '\n';
    return line;
  } catch (const std::exception& e) {
    return Err("serialize: " + std::string(e.what()));
  }
}

Result<int, std::string> open_chat_file(const fs::path& chat_dir) { return open_chat_file(ChatFile(chat_dir)); }

Result<int, std::string> open_chat_file(const ChatFile& chat) {
  // O_APPEND puts each write at the current end of the file, O_RDWR lets the same descriptor serve
  // the duplicate test's read, and O_NOFOLLOW makes the open fail when messages.jsonl is a
  // symbolic link.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // The duplicate test reads the file just before each append; a read after
  // a write would otherwise write the file's access time back every time. A
  // file of another owner refuses that flag, and is opened without it.
  int fd = ::open(chat.file.c_str(), kFlags | O_NOATIME, 0600);
  if (fd < 0 && errno == EPERM) fd = ::open(chat.file.c_str(), kFlags, 0600);
  if (fd < 0) return Err("chat file open " + chat.file + ": " + std::strerror(errno));
  return fd;
}

Result<void, std::string> write_chat_text(int fd, std::string_view line) {
  if (const int err = atomic_file::write_all(fd, line); err != 0)
    return Err("chat append: " + std::string(std::strerror(err)));
  return {};
}

// The caller must hold the chat's lock. The row is serialized before the file is opened, so one
// that cannot be written as JSON creates no file.
Result<void, std::string> append_chat_line_locked(const fs::path& chat_dir, const Json& row) {
  auto line = chat_line_text(row);
  if (!line) return Err(line.error());
  auto fd = open_chat_file(chat_dir);
  if (!fd) return Err(fd.error());
  auto written = write_chat_text(*fd, *line);
  ::close(*fd);
  return written;
}

Result<ChatLock, std::string> lock_chat(const fs::path& chat_dir) { return lock_chat(ChatFile(chat_dir)); }

Result<ChatLock, std::string> lock_chat(const ChatFile& chat) {
  // A chmod rewrites the directory's inode even when the mode stays, so a
  // directory already owner-only is left as it is.
  struct stat st {};
  // The mask takes in the set-id and sticky bits, so a directory with mode 02700 also goes through
  // the chmod. The directory has to exist before the lock is taken, since the lock file lies
  // inside it.
  if (::stat(chat.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) {
    std::error_code ec;
    fs::create_directories(fs::path(chat.dir), ec);
    if (ec) return Err("chat dir: " + ec.message());
    (void)::chmod(chat.dir.c_str(), 0700);
  }
  return ChatLock::acquire_lock_file(chat.lock);
}

Result<void, std::string> append_chat_line(const fs::path& chat_dir, const Json& row) {
  auto lock = lock_chat(chat_dir);
  if (!lock) return Err(lock.error());
  return append_chat_line_locked(chat_dir, row);
}

Result<std::vector<fs::path>, std::string> chat_dirs(const fs::path& chats, bool missing_ok) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With `missing_ok` an absent directory gives an empty list; without it the iterator below
  // reports the error.
  if (missing_ok && !fs::is_directory(chats, ec)) return out;
  fs::directory_iterator it(chats, ec);
  if (ec) return Err("chats dir: " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Err("chats dir: " + ec.message());
    if (text::valid_utf8(it->path().filename().string()) && fs::is_regular_file(it->path() / "messages.jsonl", ec))
      out.push_back(it->path());
  }
  return out;
}

ChatLines read_chat_lines(const fs::path& chat_file) {
  ChatLines out;
  auto text = safe_read::read_regular(chat_file, safe_read::kStoreDocCap);
  // A file that cannot be read or is not UTF-8 yields no rows, the same as an empty one.
  if (!text || !text::valid_utf8(*text)) return out;
  for (auto& v : mail_control_drain::parse_bus_lines(*text)) {
    if (!v.is_object()) continue;
    auto t = v.find("type");
    if (t == v.end() || !t->is_string()) continue;
    if (*t == "message")
      out.messages.push_back(std::move(v));
    else if (*t == "delivery")
      out.deliveries.push_back(std::move(v));
  }
  return out;
}

namespace {

store_conn::KeptConns& kept_index() {
  // Untouched: a chats.db rewritten in place (or replaced by something that
  // is no database) must reach the opener again and be refused there.
  thread_local store_conn::KeptConns kept(store_conn::Proof::Untouched, 1);
  return kept;
}

}  // namespace

Result<IndexLease, std::string> IndexLease::take(const fs::path& index) {
  // The stamp describes the file as it is now, and the kept connection is matched against it.
  auto now = store_conn::stamp_file(index, store_conn::Proof::Untouched);
  if (auto k = kept_index().take(index, now)) return IndexLease(index, std::move(k->conn), k->file);
  auto conn = open_index(index);
  if (!conn) return Err(conn.error());
  // Stamped again, since opening may have created the file or its tables.
  return IndexLease(index, std::move(*conn), store_conn::stamp_file(index, store_conn::Proof::Untouched));
}

IndexLease::~IndexLease() {
  if (!conn_) return;
  // The lease's own writes change the file, so the old stamp would no longer match and the next
  // take would open the database anew.
  if (wrote_) file_ = store_conn::stamp_file(*index_, store_conn::Proof::Untouched);
  // With no stamp to compare later, the connection is not kept and ends with the lease.
  if (file_) kept_index().give_back(std::move(conn_), *file_);
}

}  // namespace jiv::chats
