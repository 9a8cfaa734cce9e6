#pragma once
// The one door through which every SQLite store of the system is opened, plus a
// thin RAII layer over the sqlite3 C API: connections, prepared statements with
// bound parameters, and BEGIN IMMEDIATE transactions.
//
// Every write connection runs WAL with synchronous FULL and the same busy
// time-out, so many short-lived programs can share one store. SQL text is always
// a constant of the caller; values from outside go through bind(), never into
// the SQL string.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jiv::store_conn {

/// The busy time-out both doors set unless the caller asks for another.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

/// The largest write-ahead log a connection of open_write leaves behind when it
/// closes as the store's last one. Every commit is already synced into the WAL,
/// so leaving it loses nothing; it spares the next process the WAL's creation
/// (a header sync and a directory sync) and this one the checkpoint at close
/// (two more syncs). The next first opener reads the WAL once to rebuild its
/// index, so a larger one is checkpointed and removed at close as SQLite does.
inline constexpr std::int64_t kLeftWalBytes = 512 * 1024;

/// A failed SQLite call: its result code and SQLite's own message.
struct SqlError {
  int code = 0;      ///< extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
  std::string text;  ///< sqlite3_errmsg text, or sqlite3_errstr of the code

  std::string message() const { return text; }
  /// True for SQLITE_BUSY and SQLITE_LOCKED (with any extended code): another
  /// connection holds the lock; the only failures worth retrying.
  bool busy() const;
};

/// True when `code` (primary or extended) is SQLITE_BUSY or SQLITE_LOCKED.
bool is_busy_code(int code);

/// The text "{path}: {error}" every door failure is reported in.
std::string named(const std::filesystem::path& path, std::string_view error);

/// "Invalid column type {T} at index: {c}, name: {name}", where {T} names the
/// SQLite fundamental `type`: the report of a column holding the wrong kind.
std::string invalid_column_type_text(int type, int c, std::string_view name);

/// A prepared statement; finalized when dropped. Bind with 1-based indexes.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  /// Binds a value to parameter `i` (1-based). A bind failure is kept and
  /// reported by the next step()/run().
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::nullptr_t);
  /// Binds the value, or NULL when empty.
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  /// Binds bytes as a BLOB.
  Stmt& bind_blob(int i, const void* data, std::size_t size);
  Stmt& bind_blob(int i, const std::vector<std::uint8_t>& bytes) { return bind_blob(i, bytes.data(), bytes.size()); }
  /// Bytes bind as a BLOB.
  Stmt& bind(int i, const std::vector<std::uint8_t>& bytes) { return bind_blob(i, bytes); }
  /// Binds every argument in order, starting at parameter 1.
  template <class... A>
  Stmt& bind_all(const A&... a) {
    int i = 0;
    (bind(++i, a), ...);
    return *this;
  }

  /// Advances: true when a row is available, false when done.
  Result<bool, SqlError> step();
  /// Steps until done, discarding rows.
  Result<void, SqlError> run();
  /// Rewinds for another execution; bindings are kept.
  void reset();

  /// Number of result columns.
  int columns() const;
  /// Number of parameters the statement expects.
  int parameters() const;
  /// True when column `c` (0-based) of the current row is NULL.
  bool is_null(int c) const;
  /// SQLite's fundamental type code of column `c` (SQLITE_INTEGER, SQLITE_TEXT ...).
  int type(int c) const;
  std::int64_t col_int(int c) const;
  double col_double(int c) const;
  std::string col_text(int c) const;
  /// Column `c` as text without a copy; valid until the next step, reset or drop.
  std::string_view col_view(int c) const;
  std::vector<std::uint8_t> col_blob(int c) const;
  /// Name of result column `c`.
  std::string col_name(int c) const;
  /// "Invalid column type {T} at index: {c}, name: {name}" for column `c` as it
  /// stands in the current row: the report of a column holding the wrong kind.
  std::string invalid_column_type(int c) const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  SqlError error_for(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  int bind_rc_ = 0;  // first failed bind, reported by step()
};

struct OpenError;
struct OpenOptions;
struct FileStamp;
class WalIndexView;
class KeptConns;

/// An open connection, owned by its holder and closed when dropped. Never used
/// by two threads at once (see kept_conn.h, where connections kept across calls
/// are handed over under that rule).
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  /// Wraps a handle opened elsewhere (takes ownership).
  Conn(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

  /// Compiles one statement of constant SQL.
  Result<Stmt, SqlError> prepare(std::string_view sql);
  /// Compiles the one statement `sql` holds; any statement after it is refused
  /// ("more than one statement"), while blanks, comments and ";" may follow.
  Result<Stmt, SqlError> prepare_one(std::string_view sql);
  /// The statement of `sql` compiled once for this connection and kept until
  /// it closes, rewound and ready to run; earlier bindings stay until rebound,
  /// so callers bind every parameter. The pointer stays valid while the
  /// connection lives. Meant for constant SQL run again and again (generated
  /// text of unbounded variety goes through prepare()); one use at a time: a
  /// statement still being stepped is rewound when its SQL is asked for again.
  Result<Stmt*, SqlError> cached(std::string_view sql);
  /// Runs constant SQL, possibly several statements, without parameters.
  Result<void, SqlError> exec(std::string_view sql);
  /// Prepares, binds `args` and steps to the end.
  template <class... A>
  Result<void, SqlError> run(std::string_view sql, const A&... args) {
    JIV_ASSIGN_OR_RETURN(auto st, prepare(sql));
    st.bind_all(args...);
    return st.run();
  }
  /// Prepares, binds and reads the first column of the first row as an
  /// integer; nothing when there is no row or the value is NULL.
  template <class... A>
  Result<std::optional<std::int64_t>, SqlError> query_int(std::string_view sql, const A&... args) {
    JIV_ASSIGN_OR_RETURN(auto st, prepare(sql));
    st.bind_all(args...);
    return first_int(st);
  }
  /// As query_int, reading text.
  template <class... A>
  Result<std::optional<std::string>, SqlError> query_text(std::string_view sql, const A&... args) {
    JIV_ASSIGN_OR_RETURN(auto st, prepare(sql));
    st.bind_all(args...);
    return first_text(st);
  }

  /// Rows changed by the last INSERT/UPDATE/DELETE.
  std::int64_t changes() const;
  /// Row id of the last insert.
  std::int64_t last_insert_rowid() const;
  /// False while a transaction is open.
  bool autocommit() const;
  /// Sets SQLite's busy wait.
  void set_busy_timeout(std::chrono::milliseconds t);
  /// The error SQLite reports for the last call on this connection.
  SqlError last_error() const;
  /// The path the connection was opened with.
  const std::filesystem::path& path() const { return path_; }
  /// The automatic checkpoints this connection's own commits have started
  /// since open_write opened it. Its WAL hook runs SQLite's own automatic
  /// checkpoint (a passive one once a commit leaves the WAL holding the
  /// connection's limit of frames) and counts it; this door is the one place
  /// that sets WAL hooks. Nothing when they are not counted: a connection
  /// wrapped from elsewhere, one without automatic checkpoints, or one whose
  /// limit was set again since (PRAGMA wal_autocheckpoint puts SQLite's own
  /// hook back, and it stays).
  std::optional<std::uint64_t> auto_checkpoints();
  /// Syncs the store's write-ahead log now, as a commit syncs it. The first
  /// sync of a log a connection opened also makes the log's directory entry
  /// durable (a second sync, of the directory), inside that connection's first
  /// commit; a caller with time to spare before its first commit pays both here
  /// instead. Nothing to do outside WAL mode or before the log is open.
  Result<void, SqlError> sync_wal();
  /// The view of this connection's wal-index header (WalIndexView::of), made
  /// once it can be and kept while the connection lives.
  std::optional<WalIndexView> wal_index();
  /// The raw handle, for the rare call this wrapper does not cover.
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  static Result<std::optional<std::int64_t>, SqlError> first_int(Stmt& st);
  static Result<std::optional<std::string>, SqlError> first_text(Stmt& st);
  struct Memo;
  struct DropMemo {
    void operator()(Memo* c) const;
  };
  struct CheckpointCount;
  struct DropCount {
    void operator()(CheckpointCount* c) const;
  };
  // Counts the automatic checkpoints from here on (see auto_checkpoints).
  void count_checkpoints();
  static int count_and_checkpoint(void* arg, sqlite3* db, const char* name, int frames);
  friend class KeepOpen;
  friend class KeptConns;
  friend Result<Conn, OpenError> open_write(const std::filesystem::path&, const OpenOptions&);
  // Leaves a small WAL behind at close (see kLeftWalBytes): set by open_write.
  // A read-only connection never checkpoints, so it leaves the WAL as it is.
  void leave_small_wal();
  // Closes, when the time comes, without any checkpoint, whatever the WAL holds.
  void close_without_checkpoint();
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  // The cached statements (finalized before the handle closes) and the
  // wal-index view; created on the first cached() or wal_index().
  std::unique_ptr<Memo, DropMemo> cache_;
  // What the WAL hook counts into, at a fixed address while the handle lives.
  std::unique_ptr<CheckpointCount, DropCount> checkpoints_;
  // Opened inside a KeepOpen scope: dropped, it goes back to the scope instead
  // of closing, as a connection to the file (device, inode) it was opened on.
  bool keep_ = false;
  std::uint64_t keep_dev_ = 0, keep_ino_ = 0;
  // The doors' policy of leaving a small WAL is in force (see leave_small_wal).
  bool leave_wal_ = false;
};

/// Rewinds a statement when the scope ends. A cached statement left mid-result
/// keeps its read snapshot open; this ends it on every way out, early error
/// returns included.
class Rewind {
 public:
  explicit Rewind(Stmt* st) : st_(st) {}
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;
  ~Rewind() {
    if (st_) st_->reset();
  }

 private:
  Stmt* st_;
};

/// A BEGIN IMMEDIATE transaction: rolled back when dropped without commit().
class Txn {
 public:
  Txn(Txn&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  ~Txn();

  /// Takes the write lock, waiting up to the connection's busy time-out.
  static Result<Txn, SqlError> begin_immediate(Conn& c);
  /// Commits; on failure the transaction is rolled back.
  Result<void, SqlError> commit();
  /// Rolls back now (ignoring SQLite's own failure to do so).
  void rollback();

 private:
  explicit Txn(Conn* c) : c_(c) {}
  Conn* c_;
};

/// The wal-index header of a store in WAL mode, read through the connection's
/// own shared-memory mapping without a transaction or a lock: every commit, by
/// any connection of any process, writes a new one. Valid while the connection
/// lives; made after the connection has read the store at least once.
class WalIndexView {
 public:
  /// The header's words (both copies), 48 bytes.
  using Header = std::array<std::uint32_t, 12>;

  /// The view of `c`'s main database, or nothing when it has no shared memory
  /// mapped (not in WAL mode, or not read yet).
  static std::optional<WalIndexView> of(Conn& c);

  /// The header, or nothing while a writer is between its two copies or it is
  /// not initialized.
  std::optional<Header> header() const;

 private:
  explicit WalIndexView(const volatile void* p) : p_(p) {}
  const volatile void* p_;
};

/// While alive, the connection refuses ATTACH, DETACH and PRAGMA in the SQL it
/// compiles (bar plain reads of data_version and page_size, which virtual table
/// modules make themselves) and runs in SQLite's defensive mode: for SQL text
/// that came from outside the process and must not reach other files or the
/// connection's settings.
class OutsideSqlGuard {
 public:
  explicit OutsideSqlGuard(Conn& c);
  OutsideSqlGuard(const OutsideSqlGuard&) = delete;
  OutsideSqlGuard& operator=(const OutsideSqlGuard&) = delete;
  ~OutsideSqlGuard();

 private:
  Conn& c_;
  int defensive_before_ = 0;
};

/// Options of the doors; the defaults are what every store uses.
struct OpenOptions {
  std::chrono::milliseconds busy_timeout = kBusyTimeout;  ///< SQLite busy wait
  /// open_write leaves the journal mode, the synchronous level and the other
  /// settings as SQLite has them: for a store whose format other programs
  /// share with those defaults.
  bool sqlite_defaults = false;
};

/// Why a store could not be opened: "{path}: {reason}", or the live store
/// fence's refusal.
struct OpenError {
  std::string text;

  std::string message() const { return text; }
};

/// Opens a store for writing: live store fence, parent directories, truncated
/// file refusal, WAL (a busy refusal to switch is tolerated), synchronous FULL.
Result<Conn, OpenError> open_write(const std::filesystem::path& path, const OpenOptions& opts = {});

/// While alive, write connections this thread opens with open_write and then
/// drops stay open and are handed to the next open_write of the same file on
/// this thread. A short-lived program that writes one store in several steps
/// then opens it once: the WAL's creation syncs, the schema read and the
/// checkpoint at close are paid once instead of at every step. A connection
/// goes back only outside a transaction, and is handed out again only while
/// the path still names the same file. Scopes nest; the kept connections
/// close when the outermost one ends.
class KeepOpen {
 public:
  KeepOpen();
  ~KeepOpen();
  KeepOpen(const KeepOpen&) = delete;
  KeepOpen& operator=(const KeepOpen&) = delete;

  /// Connections currently kept by this thread's scope (for tests).
  static std::size_t kept();
  /// The write connection to `path` this thread's scope keeps idle, handed out
  /// as open_write hands it (only while the path names the same file, and
  /// going back to the scope when dropped); none when there is none. Never
  /// opens: a reader uses it to read a store this thread already writes
  /// without a second connection.
  static std::optional<Conn> take_idle(const std::filesystem::path& path);

 private:
  friend Result<Conn, OpenError> open_write(const std::filesystem::path&, const OpenOptions&);
  // take_idle for a path whose file open_write has just looked at (nothing
  // when none is there).
  static std::optional<Conn> take_idle_of(const std::filesystem::path& path, const std::optional<FileStamp>& now);
};

/// Opens an existing store read-only; a missing file is not created.
Result<Conn, OpenError> open_read(const std::filesystem::path& path, const OpenOptions& opts = {});

/// Refuses a file of 1 to 99 bytes ("{path}: file is not a database") and anything
/// that is not a regular file, a link included ("{path}: is a symbolic link, not a
/// store; a store is a regular file"), without opening it; a missing or empty file,
/// or one of 100 bytes or more, passes.
Result<void, OpenError> refuse_truncated_database(const std::filesystem::path& path);

}  // namespace jiv::store_conn
