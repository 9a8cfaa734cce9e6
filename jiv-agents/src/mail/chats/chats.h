#pragma once
// The chat store: every bus message filed into the chat of its pair of parties
// or of its announcement channel. The per-chat files (append-only JSON Lines)
// are the truth; the SQLite index `chats.db` is derived from them and catches up
// lazily when a reader asks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "os/file_lock/file_lock.h"

namespace jiv::store_conn {
class Conn;
}

namespace jiv::chats {

using Json = json_text::Json;

// ---- Places (resolved afresh from the environment on every call) ------------

/// $HOME/.jiv (/.jiv without HOME).
std::filesystem::path default_dot_jiv();
/// The agents home's parent (the home itself without one); none when
/// JIV_STATE_DIR is set and not empty.
std::optional<std::filesystem::path> declared_dot_jiv();
/// <base>/db/chats.db: the declared .jiv dir, else the state dir, else the default.
std::filesystem::path index_path();
/// `paths.chats` of the global config.toml, else <base>/chats.
std::filesystem::path chats_dir();
/// The bus file the bus writer appends to (JIV_BUS_DIR, JIV_INBOX_ROOT, else
/// `bus` beside the agents home); the bus history is imported from it.
std::filesystem::path bus_append_live_path();

// ---- The index --------------------------------------------------------------

/// The index with its schema in place, or the failing step's text.
Result<store_conn::Conn, std::string> open_index(const std::filesystem::path& index);
Result<std::optional<std::string>, std::string> meta_value(store_conn::Conn& conn, std::string_view key);
Result<void, std::string> set_meta_value(store_conn::Conn& conn, std::string_view key, std::string_view value);

// ---- Chat ids -----------------------------------------------------------------

/// 16 lowercase hex digits: the head of SHA-256 over a, 0x1F, b.
std::string hash_parts(std::string_view a, std::string_view b);
/// The pair chat of two party keys, the same in either order.
std::string chat_id_for_pair(std::string_view x, std::string_view y);
/// The channel chat of an announcement scope.
std::string channel_chat_id(std::string_view scope);
/// "chat-" and 16 hex digits (either letter case).
bool valid_chat_id(std::string_view text);

// ---- Chat files -----------------------------------------------------------------

/// The places of one chat, spelled out once as plain text: its directory, its
/// chat file and the file's lock. A recording names each several times, and
/// text costs none of the parsing a path does.
struct ChatFile {
  /// <chats>/<chat_id>.
  ChatFile(const std::filesystem::path& chats, std::string_view chat_id);
  explicit ChatFile(const std::filesystem::path& chat_dir);
  std::string dir;   ///< the chat directory
  std::string file;  ///< <dir>/messages.jsonl
  std::string lock;  ///< <file>.lock
};

/// The lock that serialises appends to one chat file across processes.
class ChatLock {
 public:
  /// Takes the lock on `path` with ".lock" appended, polling every 50 ms for 5 s.
  static Result<ChatLock, std::string> acquire(const std::filesystem::path& path);

 private:
  explicit ChatLock(file_lock::FileLock l) : lock_(std::move(l)) {}
  // acquire() on the lock file `lock_path` itself.
  static Result<ChatLock, std::string> acquire_lock_file(const std::string& lock_path);
  friend Result<ChatLock, std::string> lock_chat(const ChatFile& chat);
  file_lock::FileLock lock_;
};

/// Creates the chat directory (0700) and takes the lock of its chat file.
Result<ChatLock, std::string> lock_chat(const std::filesystem::path& chat_dir);
Result<ChatLock, std::string> lock_chat(const ChatFile& chat);
/// Appends `row` as one line to <chat_dir>/messages.jsonl (0600, in a 0700 dir).
Result<void, std::string> append_chat_line(const std::filesystem::path& chat_dir, const Json& row);
/// The same with the chat's lock (`lock_chat`) already held by the caller.
Result<void, std::string> append_chat_line_locked(const std::filesystem::path& chat_dir, const Json& row);
/// The steps of an append, for a caller that reads the file in between: the
/// row as its line ("serialize: ..."), the chat file opened to be read and
/// appended to, created 0600 ("chat file open ...": the descriptor is the
/// caller's to close), and the line written whole ("chat append: ...").
Result<std::string, std::string> chat_line_text(const Json& row);
Result<int, std::string> open_chat_file(const std::filesystem::path& chat_dir);
Result<int, std::string> open_chat_file(const ChatFile& chat);
Result<void, std::string> write_chat_text(int fd, std::string_view line);

/// The chat directories of `chats` that hold a regular messages.jsonl and have a
/// UTF-8 name, in listing order; "chats dir: ..." when listing fails, and no
/// entries for a missing directory when `missing_ok`.
Result<std::vector<std::filesystem::path>, std::string> chat_dirs(const std::filesystem::path& chats,
                                                                 bool missing_ok);

/// The message and delivery rows of a chat file, in file order; never fails.
struct ChatLines {
  std::vector<Json> messages;
  std::vector<Json> deliveries;
};
ChatLines read_chat_lines(const std::filesystem::path& chat_file);

// ---- Chat file rows -----------------------------------------------------------

/// A bus line as its chat's message row.
struct MessageLine {
  std::string chat_id;
  Json row;
};
/// The chat and message row of a bus line; none without a non-empty text `id`.
std::optional<MessageLine> message_line(const Json& line);
/// The delivery row of a delivered message.
Json delivery_row(std::string_view chat_id, std::string_view id, std::string_view session, std::string_view how,
                  std::string_view ts);

// ---- Lookups --------------------------------------------------------------------

/// The chat holding message `id`: the index first, then the chat files.
Result<std::optional<std::string>, std::string> chat_of_message(const std::filesystem::path& chats,
                                                                const std::filesystem::path& index,
                                                                std::string_view id);
/// Whether <chat_dir>/messages.jsonl holds a message row with this id.
bool chat_holds_message(const std::filesystem::path& chat_dir, std::string_view id);
/// The verified sender of a filed message: its registry name, else the row's
/// `from_name`, else its `from`; none on any trouble.
std::optional<std::string> message_sender(std::string_view msg_id);
/// Whether `caller` is the sender or the recipient of a message row.
bool caller_in_message(const Json& row, std::string_view caller);

// ---- Index upkeep ---------------------------------------------------------------

struct ChatScan {
  std::vector<Json> messages;
  int64_t count = 0;           ///< non-blank lines
  std::string last_line_hash;  ///< 16 hex digits of the last line
};
Result<ChatScan, std::string> scan_chat(const std::filesystem::path& chat_file);
/// Derives one chat's index rows from its file in one transaction; true when indexed.
Result<bool, std::string> refresh_chat(store_conn::Conn& conn, const std::filesystem::path& chat_dir,
                                       std::string_view chat_id);
/// Refreshes every chat whose file drifted from its markers, drops vanished chats.
Result<void, std::string> ensure_index(store_conn::Conn& conn, const std::filesystem::path& chats);
/// "rebuilt {n} chat(s)" after deriving the whole index again.
Result<std::string, std::string> rebuild_index_at(const std::filesystem::path& index,
                                                  const std::filesystem::path& chats);

// ---- Message id prefixes ------------------------------------------------------

/// The one stored message a prefix names.
struct Resolved {
  std::string id;
  std::string chat_id;
  std::string from_key;
  std::string ts;
};
/// The message whose id begins with `prefix` (index brought up to date first);
/// "no stored id matches prefix ..." or "prefix ... is ambiguous: ... candidates".
Result<Resolved, std::string> resolve_prefix(std::string_view prefix);
Result<Resolved, std::string> resolve_prefix_at(const std::filesystem::path& index,
                                                const std::filesystem::path& chats, std::string_view prefix);

// ---- Import of the bus history ----------------------------------------------------

struct ImportCounts {
  uint64_t messages = 0;
  uint64_t deliveries = 0;
  uint64_t skipped = 0;
};
/// Files every message, delivery and landed line of the bus (every generation).
Result<ImportCounts, std::string> migrate_import(const std::filesystem::path& chats, const std::filesystem::path& bus);
/// Files only the bus messages that neither the index nor a chat file holds.
Result<ImportCounts, std::string> migrate_missing(const std::filesystem::path& chats,
                                                  const std::filesystem::path& index,
                                                  const std::filesystem::path& bus);
/// Rewrites stored legacy <jiv_mail> bodies into the delivered-header form once,
/// after a backup of every chat file; the answer line of the rewrite.
Result<std::string, std::string> migrate_envelopes_at(const std::filesystem::path& index,
                                                      const std::filesystem::path& chats);
/// The lock that makes reading the import stamp, importing and stamping one step
/// across processes (<index>.import.lock, waited for 10 s at most).
Result<file_lock::FileLock, std::string> lock_import(const std::filesystem::path& index);
/// "imported {m} message(s), {d} delivery(ies), skipped {s}".
std::string import_summary(const ImportCounts& c);

// ---- Recording ----------------------------------------------------------------------

struct Recorded {
  enum class Kind { Message, Delivery, NotRecordable };
  Kind kind = Kind::NotRecordable;
  std::string chat_id;
};
/// Files one bus line at the standard index and bus places. A thread keeps
/// its index connection and the message ids of the chats it records into
/// across calls; each is proved against its file on every call.
Result<Recorded, std::string> record(const std::filesystem::path& chats, const Json& line);
Result<Recorded, std::string> record_at(const std::filesystem::path& chats, const std::filesystem::path& index,
                                        const std::filesystem::path& bus, const Json& line);

}  // namespace jiv::chats
