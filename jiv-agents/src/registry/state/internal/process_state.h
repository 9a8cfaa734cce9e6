#pragma once
// Process-wide state of the registry state area, all in one place: the work
// remembered between transactions of this process (row texts, the metadata's
// forms, the newest snapshot of each directory), the connections kept between
// them, and the notices printed once.
// Everything else reads the store afresh.

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/revision_cache/revision_cache.h"
#include "registry/row/registry_doc.h"
#include "registry/state/internal/stored_row.h"
#include "store/store_conn/kept_conn.h"

namespace jiv::state::internal {

// ---- remembered work ----

/// Guards the lazily filled members of every RowMemo, and `row_memos()`.
std::mutex& row_memo_lock();

/// The rows remembered in this process by payload text, process-wide so the
/// daemon's threads share one copy (under `row_memo_lock()`); the keys view
/// each memo's own text. Each load prunes it to about one registry's rows.
std::unordered_map<std::string_view, std::shared_ptr<registry_store::RowMemo>>& row_memos();

/// The rows in stored order as this thread's latest load found them, so that a
/// scan matches its rows place by place without taking the lock per row.
std::vector<std::shared_ptr<registry_store::RowMemo>>& last_rows();

/// The compact text of the metadata with an empty rows array, as the last
/// loaded metadata text gives it (a pure function of that text), and whether
/// the rows array is its last member: nearly every write loads the metadata
/// the last one stored.
struct HeadText {
  std::string meta_text;
  std::string text;
  bool rows_last = false;
};
struct LastHeadText {
  std::mutex mu;
  std::optional<HeadText> last;
};
LastHeadText& last_head_text();

/// The metadata text this build stores for the last head it encoded: nearly
/// every write stores the head it loaded, so the head is compared instead of
/// encoded, checked and printed again.
struct MetaForm {
  Registry head;  ///< without rows
  std::string text;
};
struct LastMetaForm {
  std::mutex mu;
  std::optional<MetaForm> last;
};
LastMetaForm& last_meta_form();

/// The newest snapshot a listing of one directory found, kept so that a write
/// whose snapshot is throttled does not list the directory again. It holds while
/// the directory is the same one (device, inode) with the same modification time,
/// and the newest file still has the time and size it had: adding or removing a
/// snapshot changes the directory's time, so a listing would find the same newest.
struct NewestSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time{};
  uintmax_t newest_size = 0;
};
struct NewestSnapshots {
  std::mutex mu;
  std::unordered_map<std::string, NewestSeen> by_dir;  ///< by directory path, under `mu`
  std::atomic<size_t> listings{0};                      ///< directory listings made (read by tests)
};
NewestSnapshots& newest_snapshots();

/// The registry as `session_is_live` last read it on this thread, held while
/// the store's revision stays: the check runs for every session a verb looks at.
struct LiveSessions {
  bool loaded = false;
  std::optional<std::filesystem::path> registry;  ///< nothing: no agents home
  /// The last good load; empty when it failed.
  revision_cache::RevisionCache<std::filesystem::path, std::shared_ptr<const Registry>> held;
};
LiveSessions& live_sessions();

// ---- kept connections ----

/// This thread's connection between two registry reads or writes: opening a
/// store costs more than a small write itself (the file set-up, a cold page
/// cache, and the directory sync of the first commit on a new connection). It is
/// served again only while the store file is untouched since.
store_conn::KeptConns& kept_conn();

// ---- said once ----

/// The newer schema version this process announced last (0: none yet): each is
/// announced once, not at every read.
std::atomic<uint32_t>& last_announced_schema();

/// Whether this process has printed the reset warning: once is enough for a
/// process that opens the store many times.
std::atomic<bool>& reset_announced();

/// The reset warning of the store this thread's current request read, for a
/// server to carry in its answer.
std::optional<std::string>& reset_note();

}  // namespace jiv::state::internal
