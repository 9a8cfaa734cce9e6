#pragma once
// Store connections kept open across calls, and the thread rule that makes it safe.
//
// Every connection the doors open carries SQLite's no-mutex flag: SQLite takes
// no lock of its own around a connection's calls (which would cost a lock and an
// unlock on every column read), so a connection must never be used by two
// threads at once. A kept connection obeys that by being handed over, never
// shared: while it is kept it sits idle in a KeptConns set, which nobody uses a
// connection through, and take() moves it out of the set before anyone touches
// it. From then on exactly one caller holds it, as a plain move-only Conn, and no
// other thread can reach it until that caller gives it back (or drops it, which
// closes it). The set guards its idle list with a lock of its own, so a set may
// belong to one thread (thread_local) or to the whole process and the guarantee
// is the same; what a holder must not do is lend the Conn it holds to a second
// thread while it still uses it. Debug builds check the other half: a
// connection given back while it already sits idle had two holders.
//
// A forked child never uses, and never closes, a connection its parent kept: the
// parent's SQLite locks are not the child's, and a close there would checkpoint
// the parent's store and could remove its WAL. Such connections are left open,
// reachable, for the child's whole life.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "store/store_conn/store_conn.h"

namespace jiv::store_conn {

/// What a store file looked like when a connection to it was kept.
struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::uint64_t wal_ino = 0;  ///< the "-wal" beside it; 0 when there is none
  bool operator==(const FileStamp&) const = default;
};

/// How a set proves that a path still names the file a kept connection was left on.
enum class Proof {
  /// The same file (device and inode). A connection whose path names another
  /// file now closes as any connection closes, before the caller opens the new
  /// file, so its WAL is not taken for the new file's; SQLite itself skips the
  /// checkpoint of a file that has moved.
  SameFile,
  /// The same file, size and modification time (which a checkpoint by anyone
  /// moves, and any rewrite in place), and the same WAL. Anything else may be a
  /// file cut or rewritten in place under the connection, so a stale connection
  /// closes without its checkpoint: the last close of a process would otherwise
  /// write its WAL into the file and remove the WAL by name, which may by now be
  /// another store's.
  Untouched,
};

/// The stamp of the file `path` names now, as `proof` compares it (SameFile
/// fills the device and inode only); nothing when there is none (for
/// Untouched: none that is a regular file).
std::optional<FileStamp> stamp_file(const std::filesystem::path& path, Proof proof);

/// A connection taken out of a set, with the stamp it was kept under.
struct KeptConn {
  Conn conn;
  FileStamp file;
};

/// Idle connections kept for the next call that wants one, keyed by the path
/// each was opened with and proved by the file it was opened on (see the top
/// of this header for the thread rule).
class KeptConns {
 public:
  /// Proves files by `proof` and keeps at most `capacity` idle connections
  /// (0: no bound); a full set closes the one kept longest.
  explicit KeptConns(Proof proof = Proof::SameFile, std::size_t capacity = 1);
  /// Closes what is idle (a stale connection as take() closes it).
  ~KeptConns();
  KeptConns(const KeptConns&) = delete;
  KeptConns& operator=(const KeptConns&) = delete;

  /// Checks out the idle connection to `path`, when `now` (the path's stamp
  /// now; nothing when there is no file) proves it is still on its file. A
  /// stale one is closed here, before the caller opens another; one kept for
  /// another path stays. Nothing when none is kept for `path`.
  std::optional<KeptConn> take(const std::filesystem::path& path, const std::optional<FileStamp>& now);
  /// take(), stamping `path` itself.
  std::optional<KeptConn> take(const std::filesystem::path& path);
  /// Keeps `c` idle as a connection to the file `file` stamps; one inside a
  /// transaction closes instead.
  void give_back(Conn c, const FileStamp& file);
  /// The connections kept idle now.
  std::size_t size();
  /// Closes every idle connection, as the destructor does.
  void clear();

 private:
  // Hands a forked child's inherited connections to the never-closed list;
  // the caller holds the lock.
  void leave_inherited();
  // Closes `k` as a stale or dropped connection of this set closes (never into
  // the thread's KeepOpen scope).
  void retire(KeptConn k) const;
  // Everything idle, taken out to be closed outside the lock.
  std::vector<KeptConn> take_all();

  const Proof proof_;
  const std::size_t capacity_;
  std::mutex mu_;
  pid_t pid_;
  std::vector<KeptConn> idle_;
};

}  // namespace jiv::store_conn
