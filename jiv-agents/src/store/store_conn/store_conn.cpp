#include "store/store_conn/store_conn.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "os/file_id/file_id.h"
#include "os/private_mode/private_mode.h"
#include "store/store_conn/internal/process_state.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/live_store_fence.h"

namespace jiv::store_conn {

namespace fs = std::filesystem;

bool is_busy_code(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SqlError::busy() const { return is_busy_code(code); }

std::string named(const fs::path& path, std::string_view error) {
  std::string out = path.string();
  out += ": ";
  out += error;
  return out;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), bind_rc_(o.bind_rc_) {
  o.db_ = nullptr;
  o.s_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    bind_rc_ = o.bind_rc_;
    o.db_ = nullptr;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

SqlError Stmt::error_for(int rc) const {
  // sqlite3_step answers primary codes; the connection holds the extended code
  // and the message, as long as it describes the same failure.
  if (db_ && (sqlite3_extended_errcode(db_) & 0xff) == (rc & 0xff)) {
    return SqlError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  }
  return SqlError{rc, sqlite3_errstr(rc)};
}

static int keep_first(int prev, int rc) { return prev != SQLITE_OK ? prev : rc; }

Stmt& Stmt::bind(int i, std::int64_t v) {
  bind_rc_ = keep_first(bind_rc_, sqlite3_bind_int64(s_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  bind_rc_ = keep_first(bind_rc_, sqlite3_bind_double(s_, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
  bind_rc_ = keep_first(bind_rc_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int i, std::nullptr_t) {
  bind_rc_ = keep_first(bind_rc_, sqlite3_bind_null(s_, i));
  return *this;
}

Stmt& Stmt::bind_blob(int i, const void* data, std::size_t size) {
  // A zero-length blob must still bind as a blob, not NULL.
  static const char empty = 0;
  bind_rc_ = keep_first(bind_rc_, sqlite3_bind_blob64(s_, i, size ? data : &empty, size, SQLITE_TRANSIENT));
  return *this;
}

Result<bool, SqlError> Stmt::step() {
  if (!s_) return Err(SqlError{SQLITE_MISUSE, "statement not prepared"});
  if (bind_rc_ != SQLITE_OK) return Err(error_for(bind_rc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqlError e = error_for(rc);
  sqlite3_reset(s_);
  return Err(std::move(e));
}

Result<void, SqlError> Stmt::run() {
  while (true) {
    JIV_ASSIGN_OR_RETURN(auto r, step());
    if (!r) return {};
  }
}

void Stmt::reset() {
  if (s_) sqlite3_reset(s_);
}

int Stmt::columns() const { return s_ ? sqlite3_column_count(s_) : 0; }
int Stmt::parameters() const { return s_ ? sqlite3_bind_parameter_count(s_) : 0; }
bool Stmt::is_null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
int Stmt::type(int c) const { return sqlite3_column_type(s_, c); }
std::int64_t Stmt::col_int(int c) const { return sqlite3_column_int64(s_, c); }
double Stmt::col_double(int c) const { return sqlite3_column_double(s_, c); }

std::string Stmt::col_text(int c) const {
  const unsigned char* t = sqlite3_column_text(s_, c);
  int n = sqlite3_column_bytes(s_, c);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}

std::string_view Stmt::col_view(int c) const {
  const unsigned char* t = sqlite3_column_text(s_, c);
  int n = sqlite3_column_bytes(s_, c);
  return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string_view();
}

std::vector<std::uint8_t> Stmt::col_blob(int c) const {
  const void* b = sqlite3_column_blob(s_, c);
  int n = sqlite3_column_bytes(s_, c);
  if (!b || n <= 0) return {};
  auto p = static_cast<const std::uint8_t*>(b);
  return std::vector<std::uint8_t>(p, p + n);
}

std::string Stmt::col_name(int c) const {
  const char* n = sqlite3_column_name(s_, c);
  return n ? n : "";
}

std::string invalid_column_type_text(int type, int c, std::string_view name) {
  const char* kind = "Null";
  switch (type) {
    case SQLITE_INTEGER:
      kind = "Integer";
      break;
    case SQLITE_FLOAT:
      kind = "Real";
      break;
    case SQLITE_TEXT:
      kind = "Text";
      break;
    case SQLITE_BLOB:
      kind = "Blob";
      break;
    default:
      break;
  }
  std::string out = std::string("Invalid column type ") + kind + " at index: " + std::to_string(c) + ", name: ";
  out.append(name);
  return out;
}

std::string Stmt::invalid_column_type(int c) const { return invalid_column_type_text(type(c), c, col_name(c)); }

// ---- Conn ----

struct Conn::Memo {
  // Lets the cache be searched with the caller's string_view, without building a key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> stmts;
  std::optional<WalIndexView> wal_index;
};

void Conn::DropMemo::operator()(Memo* c) const { delete c; }

struct Conn::CheckpointCount {
  int limit = 0;
  std::uint64_t started = 0;
};

void Conn::DropCount::operator()(CheckpointCount* c) const { delete c; }

Conn::Conn(Conn&& o) noexcept
    : db_(o.db_),
      path_(std::move(o.path_)),
      cache_(std::move(o.cache_)),
      checkpoints_(std::move(o.checkpoints_)),
      keep_(o.keep_),
      keep_dev_(o.keep_dev_),
      keep_ino_(o.keep_ino_),
      leave_wal_(o.leave_wal_) {
  o.db_ = nullptr;
  o.keep_ = false;
  o.leave_wal_ = false;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Conn dropped(std::move(*this));  // closes, or goes back to the scope, as a drop does
    db_ = o.db_;
    path_ = std::move(o.path_);
    cache_ = std::move(o.cache_);
    checkpoints_ = std::move(o.checkpoints_);
    keep_ = o.keep_;
    keep_dev_ = o.keep_dev_;
    keep_ino_ = o.keep_ino_;
    leave_wal_ = o.leave_wal_;
    o.db_ = nullptr;
    o.keep_ = false;
    o.leave_wal_ = false;
  }
  return *this;
}

Conn::~Conn() {
  if (db_ && keep_ && sqlite3_get_autocommit(db_) != 0) {
    auto& scope = internal::keep_scope();
    if (scope.active()) {
      // Kept as a connection to the file it was opened on: should the path name
      // another by now, the next take finds it stale.
      const FileStamp file{keep_dev_, keep_ino_};
      keep_ = false;  // idle in the scope; handed out again it goes back once more
      scope.idle.give_back(std::move(*this), file);
      return;
    }
  }
  cache_.reset();
  // SQLite's own hook goes back first: a close that close_v2 defers must not
  // reach the count once it is freed.
  if (db_ && checkpoints_) sqlite3_wal_autocheckpoint(db_, checkpoints_->limit);
  // A WAL too long to leave for the next opener's rebuild of its index is
  // checkpointed (and removed, by the store's last connection) as SQLite does.
  if (db_ && leave_wal_) {
    // An in-memory or temporary store has no file name, and no WAL either.
    const char* name = sqlite3_db_filename(db_, "main");
    const char* wal = name && *name ? sqlite3_filename_wal(name) : nullptr;
    struct stat st {};
    if (wal && ::stat(wal, &st) == 0 && st.st_size > kLeftWalBytes)
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  }
  // close_v2 defers the close until statements still alive are finalized.
  if (db_) sqlite3_close_v2(db_);
}

void Conn::leave_small_wal() {
  if (!db_) return;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  leave_wal_ = true;
}

void Conn::close_without_checkpoint() {
  if (!db_) return;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  leave_wal_ = false;
}

// ---- automatic checkpoints ----

// SQLite's own automatic checkpoint, counted: after a commit that leaves `frames`
// frames in the WAL, a passive checkpoint once they reach the limit.
int Conn::count_and_checkpoint(void* arg, sqlite3* db, const char* name, int frames) {
  auto* count = static_cast<CheckpointCount*>(arg);
  if (frames >= count->limit) {
    ++count->started;
    sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

void Conn::count_checkpoints() {
  if (!db_ || checkpoints_) return;
  auto limit = query_int("PRAGMA wal_autocheckpoint");
  // Without automatic checkpoints there is nothing to count.
  if (!limit || !*limit || **limit <= 0 || **limit > 0x7fffffff) return;
  checkpoints_.reset(new CheckpointCount{static_cast<int>(**limit), 0});
  sqlite3_wal_hook(db_, count_and_checkpoint, checkpoints_.get());
}

std::optional<std::uint64_t> Conn::auto_checkpoints() {
  if (!db_ || !checkpoints_) return std::nullopt;
  // Setting the hook answers which one was set: still this count's, or
  // SQLite's own (its argument is the limit), or none (a limit of 0).
  void* was = sqlite3_wal_hook(db_, count_and_checkpoint, checkpoints_.get());
  if (was == checkpoints_.get()) return checkpoints_->started;
  // Set again since: SQLite's own hook, as it was set, goes back, and the count stops.
  sqlite3_wal_autocheckpoint(db_, static_cast<int>(reinterpret_cast<std::intptr_t>(was)));
  checkpoints_.reset();
  return std::nullopt;
}

KeepOpen::KeepOpen() {
  auto& scope = internal::keep_scope();
  // A scope a forked child inherited is its parent's: the child starts its own
  // (its set leaves the parent's connections alone).
  if (scope.owner != ::getpid()) {
    scope.idle.clear();
    scope.depth = 0;
    scope.owner = ::getpid();
  }
  ++scope.depth;
}

KeepOpen::~KeepOpen() {
  auto& scope = internal::keep_scope();
  if (scope.owner != ::getpid()) {
    scope.idle.clear();
    scope.depth = 0;
    scope.owner = ::getpid();
    return;
  }
  if (--scope.depth > 0) return;
  scope.idle.clear();
}

std::size_t KeepOpen::kept() { return internal::keep_scope().idle.size(); }

std::optional<Conn> KeepOpen::take_idle(const fs::path& path) {
  if (!internal::keep_scope().active()) return std::nullopt;
  return take_idle_of(path, stamp_file(path, Proof::SameFile));
}

std::optional<Conn> KeepOpen::take_idle_of(const fs::path& path, const std::optional<FileStamp>& now) {
  auto& scope = internal::keep_scope();
  if (!scope.active()) return std::nullopt;
  auto kept = scope.idle.take(path, now);
  if (!kept) return std::nullopt;
  kept->conn.keep_ = true;
  kept->conn.keep_dev_ = kept->file.dev;
  kept->conn.keep_ino_ = kept->file.ino;
  return std::move(kept->conn);
}

Result<Stmt*, SqlError> Conn::cached(std::string_view sql) {
  if (!db_) return Err(SqlError{SQLITE_MISUSE, "connection not open"});
  if (!cache_) cache_.reset(new Memo);
  auto it = cache_->stmts.find(sql);
  if (it != cache_->stmts.end()) {
    it->second.reset();
    it->second.bind_rc_ = SQLITE_OK;  // a failed bind of the last use is not this use's failure
    return &it->second;
  }
  JIV_ASSIGN_OR_RETURN(Stmt st, prepare(sql));
  return &cache_->stmts.emplace(std::string(sql), std::move(st)).first->second;
}

SqlError Conn::last_error() const {
  if (!db_) return SqlError{SQLITE_MISUSE, "connection not open"};
  return SqlError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<Stmt, SqlError> Conn::prepare(std::string_view sql) {
  if (!db_) return Err(SqlError{SQLITE_MISUSE, "connection not open"});
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    SqlError e = last_error();
    if (s) sqlite3_finalize(s);
    return Err(std::move(e));
  }
  if (!s) return Err(SqlError{SQLITE_MISUSE, "empty statement"});
  return Stmt(db_, s);
}

Result<Stmt, SqlError> Conn::prepare_one(std::string_view sql) {
  if (!db_) return Err(SqlError{SQLITE_MISUSE, "connection not open"});
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) {
    SqlError e = last_error();
    if (s) sqlite3_finalize(s);
    return Err(std::move(e));
  }
  if (!s) return Err(SqlError{SQLITE_MISUSE, "empty statement"});
  Stmt first(db_, s);
  // What follows must compile to nothing: blanks, comments and semicolons only.
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  while (!rest.empty()) {
    sqlite3_stmt* next = nullptr;
    const char* after = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &next, &after);
    if (next) sqlite3_finalize(next);
    if (rc != SQLITE_OK || next) return Err(SqlError{SQLITE_ERROR, "more than one statement"});
    if (after == rest.data()) break;
    rest.remove_prefix(static_cast<std::size_t>(after - rest.data()));
  }
  return first;
}

Result<void, SqlError> Conn::exec(std::string_view sql) {
  if (!db_) return Err(SqlError{SQLITE_MISUSE, "connection not open"});
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqlError e{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
    if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
    sqlite3_free(msg);
    return Err(std::move(e));
  }
  return {};
}

Result<std::optional<std::int64_t>, SqlError> Conn::first_int(Stmt& st) {
  JIV_ASSIGN_OR_RETURN(auto r, st.step());
  if (!r || st.is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{st.col_int(0)};
}

Result<std::optional<std::string>, SqlError> Conn::first_text(Stmt& st) {
  JIV_ASSIGN_OR_RETURN(auto r, st.step());
  if (!r || st.is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>{st.col_text(0)};
}

std::int64_t Conn::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
std::int64_t Conn::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
bool Conn::autocommit() const { return !db_ || sqlite3_get_autocommit(db_) != 0; }

namespace {

// SQLite's own busy wait sleeps 1, 2, 5, 10 ... ms between tries, so a writer
// that meets another one holding the lock for a fraction of a millisecond (two
// threads of the daemon journaling at once) sleeps a whole millisecond or more.
// These steps start at 50 us and grow to the same 25 ms ceiling; the total
// wait is the timeout, as with SQLite's. The timeout rides in the handler's
// argument, so a moved connection needs nothing kept beside it.
constexpr std::array<int, 12> kBusyStepsUs = {50, 100, 200, 400, 800, 1600, 3200, 5000, 10000, 15000, 20000, 25000};

int busy_wait(void* arg, int count) {
  const auto timeout_us = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(arg)) * 1000;
  std::int64_t waited = 0;
  const auto n = static_cast<std::size_t>(count < 0 ? 0 : count);
  for (std::size_t i = 0; i < n; ++i) waited += kBusyStepsUs[std::min(i, kBusyStepsUs.size() - 1)];
  if (waited >= timeout_us) return 0;
  std::int64_t step = kBusyStepsUs[std::min(n, kBusyStepsUs.size() - 1)];
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(step, timeout_us - waited)));
  return 1;
}

}  // namespace

void Conn::set_busy_timeout(std::chrono::milliseconds t) {
  if (!db_) return;
  if (t.count() <= 0) {
    sqlite3_busy_handler(db_, nullptr, nullptr);
    return;
  }
  const auto ms = std::min<std::int64_t>(t.count(), std::numeric_limits<int>::max());
  sqlite3_busy_handler(db_, busy_wait, reinterpret_cast<void*>(static_cast<std::intptr_t>(ms)));
}

// ---- Txn ----

Result<Txn, SqlError> Txn::begin_immediate(Conn& c) {
  JIV_TRY(c.exec("BEGIN IMMEDIATE"));
  return Txn(&c);
}

Result<void, SqlError> Txn::commit() {
  if (!c_) return Err(SqlError{SQLITE_MISUSE, "transaction already finished"});
  auto r = c_->exec("COMMIT");
  if (!r) {
    rollback();
    return r;
  }
  c_ = nullptr;
  return {};
}

void Txn::rollback() {
  if (c_ && !c_->autocommit()) (void)c_->exec("ROLLBACK");
  c_ = nullptr;
}

Txn::~Txn() { rollback(); }

// ---- the wal-index header ----

namespace {
// The size SQLite maps the wal-index in; region 0 begins with the header.
constexpr int kWalIndexRegion = 32768;
// Two copies of the 48-byte header; a byte at offset 12 says it is initialized.
constexpr size_t kHeaderWords = 12;
bool is_wal(std::string_view mode);
}  // namespace

std::optional<WalIndexView> WalIndexView::of(Conn& c) {
  if (!c.raw()) return std::nullopt;
  // Outside WAL mode the map call would make a shared-memory file the store
  // never uses (and never frees).
  auto mode = c.query_text("PRAGMA journal_mode");
  if (!mode || !*mode || !is_wal(**mode)) return std::nullopt;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
    return std::nullopt;
  // Without extending: only a mapping the connection made itself is taken.
  volatile void* p = nullptr;
  if (f->pMethods->xShmMap(f, 0, kWalIndexRegion, 0, &p) != SQLITE_OK || !p) return std::nullopt;
  return WalIndexView(p);
}

Result<void, SqlError> Conn::sync_wal() {
  if (!db_) return {};
  // In WAL mode this is the log; otherwise the rollback journal, which is
  // never open outside a transaction.
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
    return {};
  // The flags a commit of a store at synchronous FULL syncs its log with.
  if (const int rc = f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); rc != SQLITE_OK)
    return Err(SqlError{rc, sqlite3_errstr(rc)});
  return {};
}

std::optional<WalIndexView> Conn::wal_index() {
  if (cache_ && cache_->wal_index) return cache_->wal_index;
  auto view = WalIndexView::of(*this);
  if (!view) return std::nullopt;
  if (!cache_) cache_.reset(new Memo);
  cache_->wal_index = view;
  return view;
}

std::optional<WalIndexView::Header> WalIndexView::header() const {
  const volatile std::uint32_t* w = static_cast<const volatile std::uint32_t*>(p_);
  Header first{}, second{};
  // SQLite writes the second copy first and the first copy last; read in the
  // other order, equal copies are one whole header. Acquire loads of the first
  // copy keep the second copy's reads after them (a fence would do the same,
  // but ThreadSanitizer cannot follow a fence).
  for (size_t i = 0; i < kHeaderWords; ++i) first[i] = __atomic_load_n(&w[i], __ATOMIC_ACQUIRE);
  for (size_t i = 0; i < kHeaderWords; ++i) second[i] = __atomic_load_n(&w[kHeaderWords + i], __ATOMIC_RELAXED);
  if (first != second) return std::nullopt;
  if (__atomic_load_n(static_cast<const volatile unsigned char*>(p_) + 12, __ATOMIC_RELAXED) != 1) return std::nullopt;
  return first;
}

// ---- SQL from outside ----

namespace {

int deny_attach_and_pragma(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      // The full-text and R-Tree modules read these two while they create their
      // tables; a read of either changes nothing.
      if (!arg2 && arg1 && (std::strcmp(arg1, "data_version") == 0 || std::strcmp(arg1, "page_size") == 0))
        return SQLITE_OK;
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

OutsideSqlGuard::OutsideSqlGuard(Conn& c) : c_(c) {
  if (!c_.raw()) return;
  sqlite3_db_config(c_.raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_before_);
  sqlite3_db_config(c_.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_set_authorizer(c_.raw(), deny_attach_and_pragma, nullptr);
}

OutsideSqlGuard::~OutsideSqlGuard() {
  if (!c_.raw()) return;
  sqlite3_set_authorizer(c_.raw(), nullptr, nullptr);
  sqlite3_db_config(c_.raw(), SQLITE_DBCONFIG_DEFENSIVE, defensive_before_, nullptr);
}

// ---- the doors ----

namespace {

OpenError open_failure(const fs::path& path, std::string_view error) { return OpenError{named(path, error)}; }

}  // namespace

namespace {

// refuse_truncated_database, leaving what it found in `st`; false in `present`
// when nothing is there.
Result<void, OpenError> refuse_truncated(const fs::path& path, struct stat& st, bool& present) {
  present = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(open_failure(path, std::error_code(errno, std::generic_category()).message()));
  }
  // A store is a regular file or absent. SQLite would follow a link, to a device
  // or to a file outside the state root, and create the target of a dangling
  // one; the narrowing after the open would then land on what the link names.
  if (!S_ISREG(st.st_mode))
    return Err(open_failure(
        path, std::string("is ") + file_id::kind_name(st.st_mode) + ", not a store; a store is a regular file"));
  present = true;
  if (st.st_size >= 1 && st.st_size <= 99) return Err(open_failure(path, "file is not a database"));
  return {};
}

}  // namespace

namespace {

// A store of 100 bytes or more that does not begin as a SQLite file is refused
// as SQLite refuses it. SQLite itself only finds out once it reads the first
// page from the file, which it never does while a WAL that another process
// left holds that page: a store overwritten in place would go on answering
// from its WAL. Read through the connection's own descriptor: closing another
// one on the same file would drop every POSIX lock this process holds on it.
Result<void, OpenError> refuse_foreign_header(Conn& c, const struct stat& st) {
  if (st.st_size < 100) return {};
  static constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
    return {};
  char head[sizeof kMagic] = {};
  if (f->pMethods->xRead(f, head, sizeof head, 0) == SQLITE_OK && std::memcmp(head, kMagic, sizeof head) != 0)
    return Err(open_failure(c.path(), "file is not a database"));
  return {};
}

}  // namespace

Result<void, OpenError> refuse_truncated_database(const fs::path& path) {
  struct stat st {};
  bool present = false;
  return refuse_truncated(path, st, present);
}

namespace {

Result<Conn, OpenError> open_with(const fs::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Err(open_failure(path, msg));
  }
  return Conn(db, path);
}

// Creates the parent directories owner-only, as `mkdir -p -m 0700` would, and
// narrows an existing parent that is wider; the state root that holds its stores
// in `db` is narrowed with it. Narrowing stops at the state root's edge (see
// private_mode::narrow): a store named in a shared directory leaves it as it is.
Result<void, OpenError> ensure_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // It answers "not a directory" itself when something else is in the way, so
  // without an error the parent is a directory.
  private_mode::create_private_directories(parent, ec);
  if (ec) return Err(open_failure(parent, ec.message()));
  if (parent.filename() == "db" && parent.has_parent_path()) private_mode::narrow(parent.parent_path());
  return {};
}

// A store this call creates is exactly 0600; one that was there is narrowed.
void make_private(const fs::path& path, bool created) {
  if (created)
    private_mode::set_private_file(path);
  else
    private_mode::narrow(path);
}

bool is_wal(std::string_view mode) {
  if (mode.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return lower(mode[0]) == 'w' && lower(mode[1]) == 'a' && lower(mode[2]) == 'l';
}

Result<void, OpenError> ensure_wal(Conn& c) {
  auto mode = c.query_text("PRAGMA journal_mode");
  if (!mode) return Err(open_failure(c.path(), mode.error().message()));
  if (*mode && is_wal(**mode)) return {};
  auto sw = c.exec("PRAGMA journal_mode=WAL;");
  if (!sw) {
    // Another connection's lock keeps the mode from changing; the store still
    // works in its current mode, and a later opener will switch it.
    if ((sw.error().code & 0xff) == SQLITE_BUSY) return {};
    return Err(open_failure(c.path(), sw.error().message()));
  }
  return {};
}

}  // namespace

Result<Conn, OpenError> open_write(const fs::path& path, const OpenOptions& opts) {
  if (auto refusal = live_store_fence::refuse_worktree_build_on_operator_store(path))
    return Err(OpenError{std::move(*refusal)});
  JIV_TRY(ensure_parent(path));
  // One look at the file serves the size check, the kept connection's identity
  // and whether this open creates it.
  struct stat st {};
  bool present = false;
  JIV_TRY(refuse_truncated(path, st, present));
  std::optional<FileStamp> now;
  if (present) now = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (auto kept = KeepOpen::take_idle_of(path, now)) {
    kept->set_busy_timeout(opts.busy_timeout);
    return std::move(*kept);
  }
  bool created = !present;
  auto c = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!c) return c;
  if (present) JIV_TRY(refuse_foreign_header(*c, st));
  // Before the WAL switch, so the -wal and -shm files SQLite creates copy the narrow mode.
  make_private(path, created);
  c->set_busy_timeout(opts.busy_timeout);
  if (opts.sqlite_defaults) return c;
  JIV_TRY(ensure_wal(*c));
  if (auto r = c->exec("PRAGMA synchronous=FULL;"); !r) return Err(open_failure(path, r.error().message()));
  // A write inside a long transaction (a trigger, an upsert, a checked column)
  // journals each page it touches for its own rollback; kept in a temporary
  // file, that is a write call per page. The statement journal is never read
  // after a crash (the WAL is), so memory loses nothing.
  if (auto r = c->exec("PRAGMA temp_store=MEMORY;"); !r) return Err(open_failure(path, r.error().message()));
  for (const char* suffix : {"-wal", "-shm"}) private_mode::narrow(fs::path(path.native() + suffix));
  c->count_checkpoints();
  c->leave_small_wal();
  if (internal::keep_scope().active()) {
    // The file as it was looked at before the open, or as the open created it.
    std::optional<FileStamp> file = now ? now : stamp_file(path, Proof::SameFile);
    if (file) {
      c->keep_ = true;
      c->keep_dev_ = file->dev;
      c->keep_ino_ = file->ino;
    }
  }
  return c;
}

Result<Conn, OpenError> open_read(const fs::path& path, const OpenOptions& opts) {
  struct stat st {};
  bool present = false;
  JIV_TRY(refuse_truncated(path, st, present));
  // A connection is never used by two threads at once (see kept_conn.h), so
  // SQLite's own per-connection mutex would only cost a lock and an unlock on
  // every column read.
  auto c = open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c) return c;
  if (present) JIV_TRY(refuse_foreign_header(*c, st));
  // Its descriptor is read-only, so the store's last close could never take
  // the exclusive lock a checkpoint at close begins with: it is not tried.
  sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  private_mode::narrow(path);
  c->set_busy_timeout(opts.busy_timeout);
  auto v = c->query_int("PRAGMA schema_version");
  if (!v && v.error().code == SQLITE_READONLY_ROLLBACK) {
    // A writer that died inside a transaction left a hot journal, which only a
    // connection that may write can roll back: until some writer comes, every
    // reader would fail. One that may not write keeps the refusal.
    if (auto w = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) {
      w->set_busy_timeout(opts.busy_timeout);
      (void)w->query_int("PRAGMA schema_version");
    }
    v = c->query_int("PRAGMA schema_version");
  }
  if (!v) return Err(open_failure(path, v.error().message()));
  return c;
}

}  // namespace jiv::store_conn
