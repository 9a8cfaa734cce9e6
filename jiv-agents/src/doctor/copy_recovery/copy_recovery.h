#pragma once
// Rebuilds an event store from an offline copy of a damaged one: the copy and
// its write-ahead log are captured into a scratch directory and proven unchanged
// across the capture, every table is copied row by row with its digest compared
// on both sides, the ingest cursors are left empty so the journals are read
// again, and the candidate lands in a new directory with a `recovery.json`
// report. Nothing inside the operator's own state root is read or written, and
// the candidate is never installed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_cli::copy_recovery {

/// The identity of one file at one moment, read without following a link.
struct FileStamp {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

/// Absent (nothing there), a stamp, or the refusal of a link, a non-regular file,
/// a second hard link or an unreadable entry.
Result<std::optional<FileStamp>, std::string> stamp(const std::filesystem::path& p);

/// The row count and the 64-hex SHA-256 of a table's rows in rowid order, each
/// value rendered with its storage class; or SQLite's error text.
Result<std::pair<std::uint64_t, std::string>, std::string> digest(store_conn::Conn& c, const std::string& table);

/// `name` as an SQL identifier: double-quoted, inner quotes doubled.
std::string quoted(std::string_view name);

/// Runs a check statement; succeeds when every row is "ok", else names the first other row.
Result<void, std::string> checked(store_conn::Conn& c, const std::string& statement);

/// What the run decides by, filled by the verb from the process and the library.
struct CopyInputs {
  /// The account's home from the password database; the `.jiv` in it is guarded.
  std::optional<std::filesystem::path> passwd_home;
  /// sqlite3_libversion_number() of the library in use.
  int sqlite_version = 0;
};

/// The inputs of this process.
CopyInputs live_inputs();

/// Called between the copy of the capture and its second stamps, so that a test
/// can change the source exactly there; none by default.
void set_capture_hook(std::function<void()> hook);

/// The whole recovery; the report object, or why it was refused.
Result<json_text::Json, std::string> recover(const std::string& source, const std::string& output,
                                             const CopyInputs& in);

/// The verb over the words after `--copy-store`: 0, 1 (refused) or 2 (usage).
int run(std::span<const std::string> words, const CopyInputs& in);

}  // namespace jiv::event_cli::copy_recovery
