/*
 * Moves a legacy SQLite store to its new place by copying it under a write lock, checking the
 * copy, publishing it by rename and parking the old files in the run's backup directory. The row
 * entry point first settles absent files, dry runs and stale keepers, then picks the path for a
 * free or an occupied destination; an occupied one must be empty and is parked before the same
 * protocol runs. A fence file in db/ marks the relocation in progress. It is taken before the
 * legacy store is opened and cleared when the protocol ends, on success or failure.
 */
#include "home/state_migrate/state_layout_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "home/state_migrate/store_tally.h"
#include "store/store_conn/live_store_fence.h"
#include "store/store_conn/online_copy.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state_migrate {

namespace fs = std::filesystem;

namespace {

constexpr auto kCopyBudget = std::chrono::seconds(30);
constexpr auto kCopyPause = std::chrono::milliseconds(50);
constexpr int kCopyPages = 5;

bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Zero stands for this process. The same number must be used to take and to clear the fence, as
// clearing is tied to the pid.
std::uint32_t own_pid(const RelocateEnv& env) {
  return env.pid != 0 ? env.pid : static_cast<std::uint32_t>(::getpid());
}

// A legacy connection never creates: a file that vanished must fail the open,
// not become an empty store that would then be published.
Result<store_conn::Conn, std::string> open_existing(const fs::path& p, int flags) {
  if (auto refusal = live_store_fence::refuse_worktree_build_on_operator_store(p)) return Err(*refusal);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails; its message must be read before the
    // close. Closing a null handle does nothing.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Err(text);
  }
  store_conn::Conn c(db, p);
  c.set_busy_timeout(store_conn::kBusyTimeout);
  return c;
}

// Closing the last connection to a WAL store unlinks "<name>-wal" by name. Once
// the legacy files are parked that name may be a straggler's fresh WAL, so
// every connection to the legacy store keeps its WAL file until it is closed.
void keep_wal_on_close(store_conn::Conn& c) {
  int one = 1;
  sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &one);
}

// Compares device and inode, so a keeper that names the store by another path or through a symlink
// still matches. A path that cannot be looked up matches nothing.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The failure path once the legacy store is locked: nothing of the copy stays.
struct Drain {
  fs::path fence;
  // The temporary name, not the published destination.
  fs::path copy_target;

  // The rollback comes first to let the legacy store's writers go on, and the fence goes last,
  // after the temporary has been dealt with.
  Status fail(store_conn::Conn& lock, std::uint32_t pid, std::string message) const {
    (void)lock.exec("ROLLBACK;");
    std::error_code ec;
    fs::remove(copy_target, ec);
    clear_own_fence(fence, pid);
    return Status::refused(std::move(message));
  }
};

// Five pages a step, and a pause whenever the legacy store's writers hold a step
// up, for as long as the budget lasts: the copy gives way to the fleet.
Result<void, std::string> backup_copy(store_conn::Conn& from, store_conn::Conn& to) {
  store_conn::CopyPace pace;
  pace.pages = kCopyPages;
  pace.busy_wait = kCopyPause;
  pace.budget = kCopyBudget;
  if (auto copied = store_conn::copy_into(from, to, pace); !copied) return Err(copied.error().message());
  return {};
}

bool fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  // The descriptor is closed even when the flush failed, and success needs both calls to succeed.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

}  // namespace

// "db/a.db" gives "db/a.db.migrating". Staying in the destination's directory allows publishing
// with a plain rename.
fs::path migrating_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  if (name.empty()) name = "store";
  return destination.parent_path() / fmt::format("{}.migrating", name);
}

Status migrate_sqlite_row(const fs::path& root, const state_layout::Row& row, bool apply, const std::string& stamp,
                          const RelocateEnv& env) {
  const std::string& name = row.legacy_name;
  fs::path legacy = root / name;
  fs::path destination = root / row.new_rel;
  // Side files never move by themselves; the protocol parks them with their store. For "a.db-wal"
  // the last four characters are cut, and the new place of "a.db" decides between moved and
  // absent.
  if (name.size() >= 4 && (name.ends_with("-wal") || name.ends_with("-shm"))) {
    if (exists_at(legacy)) return Status::pending("waits for its base row");
    std::string base = name.substr(0, name.size() - 4);
    for (const auto& r : state_layout::rows())
      if (r.legacy_name == base) return exists_at(root / r.new_rel) ? Status::moved() : Status::absent();
    return Status::absent();
  }
  if (!exists_at(legacy)) return exists_at(destination) ? Status::moved() : Status::absent();
  if (!apply) return Status::pending("sqlite move (dry run)");
  // Asked only when a legacy store exists and the run applies, so dry runs and finished rows do
  // without a census.
  auto census = env.census ? env.census() : census_blocking();
  if (!census.available) return Status::pending("census unavailable");
  for (const auto& k : census.rows) {
    // Only a stale keeper serving this very file can hold up the move; keepers of other stores and
    // those with another verdict are passed over.
    if (k.component != "store-keeper" || k.verdict != "stale" || !k.graph || !same_file(*k.graph, legacy)) continue;
    if (k.pid && *k.pid >= 0) return Status::pending(fmt::format("stale keeper pid {}", *k.pid));
    break;
  }
  if (!exists_at(destination)) return run_protocol(root, row, legacy, destination, stamp, env);
  return both_exist(root, row, legacy, destination, stamp, env);
}

// The new store gives way only when it is shown to be empty: a failed open, a failed count or a
// single row refuses the move and leaves both stores in place.
Status both_exist(const fs::path& root, const state_layout::Row& row, const fs::path& legacy,
                  const fs::path& destination, const std::string& stamp, const RelocateEnv& env) {
  {
    // The enclosing block ends this connection before the files under it are renamed.
    auto c = store_conn::open_read(destination);
    if (!c) return Status::refused("both copies hold rows");
    auto counts = table_counts(*c);
    if (!counts) return Status::refused("both copies hold rows");
    for (const auto& [_, n] : *counts)
      if (n != 0) return Status::refused("both copies hold rows");
  }
  fs::path dir = backup_dir(root, stamp);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::refused("cannot create the backup folder");
  // Parked with its WAL and shared memory: a WAL left at the new name would
  // otherwise be read as the published copy's own.
  const std::string parked = fmt::format("{}.empty-at-publish", row.legacy_name);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path own = destination.native() + suffix;
    struct stat st {};
    // Side files may be missing and are then skipped, but the main file must be renamed or the
    // move is refused. A WAL is parked as "a.db.empty-at-publish-wal", so it still carries its
    // store's name.
    if (*suffix && ::lstat(own.c_str(), &st) != 0) continue;
    fs::rename(own, dir / (parked + suffix), ec);
    if (ec) return Status::refused("cannot park the empty new file");
  }
  return run_protocol(root, row, legacy, destination, stamp, env);
}

// The destination must be free on entry. The steps run in a fixed order: fence, write lock, copy,
// checks, publish, park, verify record, release. Publishing before parking means a complete store
// stands under the new name before the old one is taken away.
Status run_protocol(const fs::path& root, const state_layout::Row& row, const fs::path& legacy,
                    const fs::path& destination, const std::string& stamp, const RelocateEnv& env) {
  std::error_code ec;
  fs::create_directories(root / "db", ec);
  if (ec) return Status::refused("cannot create db/");
  const fs::path fence = root / "db" / ".migrating";
  const std::uint32_t pid = own_pid(env);
  switch (take_fence(fence, pid)) {
    case FenceTake::live:
      return Status::pending("migration fence live");
    case FenceTake::unwritable:
      return Status::refused("cannot write the fence");
    case FenceTake::taken:
      break;
  }

  auto lock = open_existing(legacy, SQLITE_OPEN_READWRITE);
  if (!lock) {
    clear_own_fence(fence, pid);
    return Status::refused(fmt::format("cannot open the legacy store: {}", lock.error()));
  }
  keep_wal_on_close(*lock);
  // Takes SQLite's write lock at once, so no other writer changes the store between the copy and
  // the parking. Until it succeeds there is neither a transaction nor a temporary, so clearing the
  // fence is enough on failure.
  if (auto b = lock->exec("BEGIN IMMEDIATE;"); !b) {
    clear_own_fence(fence, pid);
    return Status::pending(fmt::format("a writer holds the legacy store past the busy timeout ({})", b.error().text));
  }

  const fs::path target = migrating_path(destination);
  Drain drain{fence, target};
  // The first connection holds the write lock, while this second one reads the committed content
  // beside it.
  auto source = open_existing(legacy, SQLITE_OPEN_READWRITE);
  if (!source) return drain.fail(*lock, pid, fmt::format("cannot open the copy source: {}", source.error()));
  keep_wal_on_close(*source);

  // A leftover from an interrupted run must not become the base of the new copy.
  fs::remove(target, ec);
  std::optional<store_conn::Conn> copy;
  {
    auto opened = open_existing(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return drain.fail(*lock, pid, fmt::format("cannot create the copy target: {}", opened.error()));
    copy.emplace(std::move(*opened));
  }
  if (auto b = backup_copy(*source, *copy); !b)
    return drain.fail(*lock, pid, fmt::format("backup copy failed: {}", b.error()));
  // Counted while the write lock is held, so the tallies describe the same rows that were copied.
  auto legacy_counts = table_counts(*source);
  if (!legacy_counts)
    return drain.fail(*lock, pid, fmt::format("cannot count the legacy store: {}", legacy_counts.error().text));
  auto check = copy->query_text("PRAGMA integrity_check;");
  if (!check) return drain.fail(*lock, pid, fmt::format("integrity check failed: {}", check.error().text));
  // SQLite answers with the single word "ok" for a sound database; a null reads as empty text and
  // fails too.
  if (check->value_or("") != "ok")
    return drain.fail(*lock, pid, fmt::format("integrity_check read {}", check->value_or("")));
  auto copy_counts = table_counts(*copy);
  if (!copy_counts) return drain.fail(*lock, pid, fmt::format("cannot count the copy: {}", copy_counts.error().text));
  // The whole tallies are compared, so a missing table fails as well as a differing count.
  if (*copy_counts != *legacy_counts) return drain.fail(*lock, pid, "row counts diverge between the copies");
  // The connection is closed before the flush and the rename, so SQLite is done with the file when
  // it changes its name.
  copy.reset();
  if (!fsync_file(target)) return drain.fail(*lock, pid, "cannot fsync the copy");
  // The rename shows the finished store in one step; nobody opening the new name meets a partial
  // copy.
  fs::rename(target, destination, ec);
  if (ec) return drain.fail(*lock, pid, "cannot publish the copy");

  fs::path dir = backup_dir(root, stamp);
  fs::create_directories(dir, ec);
  if (ec) return drain.fail(*lock, pid, "cannot create the backup folder");
  // The main file and its side files keep matching names in the backup directory, so SQLite can
  // still find the WAL that belongs to the parked store.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = row.legacy_name + suffix;
    struct stat st {};
    if (::lstat((root / name).c_str(), &st) != 0) continue;
    fs::rename(root / name, dir / name, ec);
    if (ec) return drain.fail(*lock, pid, fmt::format("cannot park {}", name));
  }
  // Runs while the write lock and the fence are still held, before the high-water marks are read.
  if (env.after_park) env.after_park();
  // Read through the connection opened before the parking: it still refers to the renamed file,
  // while the legacy name may be gone or belong to a new file.
  auto seqs = seq_high_water(*source, *legacy_counts);
  if (!seqs) return drain.fail(*lock, pid, fmt::format("cannot read the seq high-water: {}", seqs.error().text));
  // Each store of the run keeps its own record, so a later sweep compares every
  // parked store with its own tallies rather than with the last one relocated.
  (void)write_verify_record(dir, row.legacy_name, *legacy_counts, *seqs);
  (void)lock->exec("ROLLBACK;");
  // Overwriting both results drops the legacy connections, so the fence is lifted only after this
  // run has let go of the old store.
  source = Err(std::string());
  lock = Err(std::string());
  clear_own_fence(fence, pid);
  return Status::moved();
}

}  // namespace jiv::state_migrate
