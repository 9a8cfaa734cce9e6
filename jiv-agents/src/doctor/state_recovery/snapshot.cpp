// The batch directory of one approved packet: the bound audit, a verified
// snapshot of every store, a copy of every sidecar and the manifest of them.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/digest/sha256.h"
#include "base/time_text/time_text.h"
#include "doctor/state_recovery/apply.h"
#include "doctor/state_recovery/audit.h"
#include "doctor/state_recovery/inventory.h"
#include "os/fd/fd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string os_text(int err) { return std::generic_category().message(err); }

// Opens `path` read-only and syncs it to stable storage.
Result<void, std::string> sync_path(const fs::path& path) {
  // Reading rights are enough for fsync, and they let the same helper sync a directory, which
  // cannot be opened for writing.
  os_fd::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Err(os_text(errno));
  if (::fsync(fd.get()) != 0) return Err(os_text(errno));
  return {};
}

// Replaces the content of `path` or creates it. Success means the kernel took the bytes, not that
// they are on disk; sync_path is a separate step.
Result<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
  os_fd::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.ok()) return Err(os_text(errno));
  while (!bytes.empty()) {
    // write may take only part of the data. If it takes 6 of 10 bytes, the prefix is dropped and
    // the next round starts at the seventh.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand rather than by the destructor, so that an error the system reports only at
  // close still reaches the caller.
  if (::close(fd.release()) != 0) return Err(os_text(errno));
  return {};
}

Result<std::string, std::string> pretty(const Json& v) {
  try {
    // The strict handler throws on a string that is not valid UTF-8, and the catch turns that into
    // an ordinary error.
    return v.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// The online backup of the live store into a new snapshot file, paced as the
// batch needs: 256 pages a step, 5 ms pauses while the source is busy.
Result<void, std::string> backup(store_conn::Conn& live, sqlite3* snap, std::chrono::milliseconds bound) {
  // The destination comes first and the source second. SQLite leaves a failure to start on the
  // destination connection, which is why the message is read from snap.
  sqlite3_backup* b = sqlite3_backup_init(snap, "main", live.raw(), "main");
  if (!b) return Err(std::string(sqlite3_errmsg(snap)));
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto past = [&] { return std::chrono::steady_clock::now() >= deadline; };
  const std::string exceeded = "snapshot backup exceeded 30 seconds";
  for (;;) {
    const int rc = sqlite3_backup_step(b, 256);
    if (rc == SQLITE_DONE) break;
    // SQLITE_OK means that pages were copied and more remain, so the bound is checked between
    // steps and not during one.
    if (rc == SQLITE_OK) {
      // The comma runs the finish before the return value is built; without it the backup object
      // would leak and keep its hold on both connections.
      if (past()) return sqlite3_backup_finish(b), Err(exceeded);
      continue;
    }
    // These two codes are passing conditions and the same step may be tried again; other codes end
    // the backup. The bound is checked on both sides of the pause so that no new step starts after
    // it.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (past()) return sqlite3_backup_finish(b), Err(exceeded);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (past()) return sqlite3_backup_finish(b), Err(exceeded);
      continue;
    }
    sqlite3_backup_finish(b);
    return Err(std::string(sqlite3_errstr(rc)));
  }
  if (sqlite3_backup_finish(b) != SQLITE_OK) return Err(std::string(sqlite3_errmsg(snap)));
  return {};
}

// Records for each table the row count and the highest seq, as numbers a later reader can compare
// with the store.
Result<Json, std::string> table_stats(store_conn::Conn& c) {
  auto names = c.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!names) return Err(names.error().message());
  std::vector<std::string> tables;
  for (;;) {
    auto row = names->step();
    if (!row) return Err(row.error().message());
    if (!*row) break;
    tables.push_back(names->col_text(0));
  }
  // SQLite promises no order for the names, and sorting keeps the manifest the same for the same
  // schema.
  std::sort(tables.begin(), tables.end());
  Json out = Json::object();
  for (const auto& t : tables) {
    auto rows = c.query_int("SELECT count(*) FROM " + recovery::quoted(t));
    if (!rows) return Err(rows.error().message());
    // Here the table name is a bound value and needs no quoting, unlike in the two queries that
    // use it as an identifier.
    auto has_seq = c.query_int("SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name='seq')", t);
    if (!has_seq) return Err(has_seq.error().message());
    // Stays null when the table has no seq column, and also when it is empty, because max over no
    // rows yields one row holding NULL.
    Json high = nullptr;
    if (has_seq->value_or(0) != 0) {
      auto st = c.prepare("SELECT max(seq) FROM " + recovery::quoted(t));
      if (!st) return Err(st.error().message());
      auto row = st->step();
      if (!row) return Err(row.error().message());
      if (*row && !st->is_null(0)) high = st->col_int(0);
    }
    Json stat = Json::object();
    json_text::members(stat).emplace_back("rows", rows->value_or(0));
    json_text::members(stat).emplace_back("seq_high_water", std::move(high));
    json_text::members(out).emplace_back(t, std::move(stat));
  }
  return out;
}

// Makes the snapshot of one family and returns its manifest entry. The caller must have found no
// file at `snapshot`, since the open would accept an existing one. The entry is built only after
// the backup, the integrity check and the statistics have all succeeded, so its "ok" is earned.
Result<Json, std::string> new_snapshot(const std::string& family, const fs::path& live_path, store_conn::Conn& live,
                                       const fs::path& snapshot, std::chrono::milliseconds bound) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(snapshot.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return Err(why);
  }
  Json stats;
  std::int64_t version = 0;
  {
    // Limits snap to this block, so the digest below is taken after the last use of the
    // connection.
    store_conn::Conn snap(raw, snapshot);
    JIV_TRY(backup(live, raw, bound));
    JIV_TRY(integrity(snap));
    auto v = snap.query_int("PRAGMA user_version");
    if (!v) return Err(v.error().message());
    version = v->value_or(0);
    JIV_ASSIGN_OR_RETURN(stats, table_stats(snap));
  }
  struct stat st {};
  // The device and inode are those of the live store, not of the snapshot. stat follows links,
  // which matches the canonical path recorded beside them.
  if (::stat(live_path.c_str(), &st) != 0) return Err(os_text(errno));
  std::error_code ec;
  const fs::path canonical = fs::canonical(live_path, ec);
  if (ec) return Err(ec.message());
  JIV_ASSIGN_OR_RETURN(auto hash, source_hash(snapshot));
  JIV_ASSIGN_OR_RETURN(auto source_text, utf8_path(canonical));
  JIV_ASSIGN_OR_RETURN(auto snapshot_text, utf8_path(snapshot));
  Json e = Json::object();
  auto& m = json_text::members(e);
  m.emplace_back("family", family);
  m.emplace_back("source", source_text);
  m.emplace_back("dev", static_cast<std::uint64_t>(st.st_dev));
  m.emplace_back("ino", static_cast<std::uint64_t>(st.st_ino));
  m.emplace_back("snapshot", snapshot_text);
  m.emplace_back("sha256", hash);
  m.emplace_back("integrity", "ok");
  m.emplace_back("created_at", time_text::rfc3339_shortest(time_text::now()));
  m.emplace_back("schema_version", version);
  m.emplace_back("tables", std::move(stats));
  return e;
}

// Returns the first object whose `key` is the string `value`, or null. The pointer leads into
// `prior`, which must stay alive and unchanged while it is used.
const Json* prior_entry(const Json& prior, const char* key, const std::string& value) {
  for (const auto& e : prior)
    if (e.is_object())
      if (auto it = e.find(key); it != e.end() && it->is_string() && it->get_ref<const std::string&>() == value)
        return &e;
  return nullptr;
}

// An entry without a sha256, or with one that is no string, counts as a mismatch and so leads to
// refusal.
bool hash_is(const Json& entry, const std::string& hash) {
  auto it = entry.find("sha256");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == hash;
}

}  // namespace

// Can be called again on the same directory. Files that are absent are made; files that exist are
// accepted only if the earlier manifest lists them and their digest still fits. The manifest is
// written last, so a run that stops halfway leaves files without an entry, and the next run
// refuses those.
Result<fs::path, std::string> snapshot_batch(const fs::path& root, const fs::path& batch_dir, const Json& batch,
                                             const std::vector<Sidecar>& sidecars, std::chrono::milliseconds bound) {
  std::error_code ec;
  fs::create_directories(batch_dir, ec);
  if (ec) return Err(ec.message());
  const fs::path bound_batch = batch_dir / "batch.json";
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and is not written through.
  // An existing batch.json is left as it is.
  if (::lstat(bound_batch.c_str(), &st) != 0) {
    JIV_ASSIGN_OR_RETURN(auto text, pretty(batch));
    JIV_TRY(write_bytes(bound_batch, text));
    JIV_TRY(sync_path(bound_batch));
  }
  const fs::path manifest_path = batch_dir / "snapshots.json";
  // With no earlier manifest this stays empty, and then a snapshot or sidecar copy already in the
  // directory finds no entry and is refused.
  Json prior = Json::array();
  if (::lstat(manifest_path.c_str(), &st) == 0) {
    auto text = safe_read::read_regular(manifest_path, safe_read::kStateDocCap);
    if (!text) return Err(text.error().message());
    std::string why;
    auto parsed = json_text::parse(*text, &why);
    if (!parsed) return Err(why);
    if (!parsed->is_array()) return Err(std::string("snapshot manifest is not an array"));
    prior = std::move(*parsed);
  }
  Json manifest = Json::array();
  for (auto family_view : RECOVERY_FAMILIES) {
    const std::string family(family_view);
    const fs::path live_path = root / "db" / (family + ".db");
    // The live store is opened even when its snapshot is reused, so one that cannot be opened
    // fails the batch in either case.
    JIV_ASSIGN_OR_RETURN(auto live, ro(live_path.string()));
    const fs::path snapshot = batch_dir / (family + ".db");
    if (::lstat(snapshot.c_str(), &st) != 0) {
      JIV_ASSIGN_OR_RETURN(auto entry, new_snapshot(family, live_path, live, snapshot, bound));
      manifest.push_back(std::move(entry));
      continue;
    }
    const Json* earlier = prior_entry(prior, "family", family);
    if (!earlier) return Err(std::string("snapshot exists without a complete verified manifest"));
    // The digest is compared before SQLite opens the file, so the integrity check runs on content
    // already known to be what was recorded.
    JIV_ASSIGN_OR_RETURN(auto hash, source_hash(snapshot));
    if (!hash_is(*earlier, hash)) return Err(std::string("snapshot hash changed"));
    JIV_ASSIGN_OR_RETURN(auto check, ro(snapshot.string()));
    JIV_TRY(integrity(check));
    // The old entry is carried over whole, which keeps its created_at and the device and inode of
    // the first run.
    manifest.push_back(*earlier);
  }
  for (std::size_t i = 0; i < sidecars.size(); ++i) {
    // The copy is named by position but its entry is found by source path, so the sidecars must
    // come in the same order on each run. If two with different contents swap places, sidecar-0 is
    // compared with the other one's digest and refused.
    const fs::path copy = batch_dir / ("sidecar-" + std::to_string(i));
    JIV_ASSIGN_OR_RETURN(auto source_text, utf8_path(sidecars[i].path));
    if (::lstat(copy.c_str(), &st) != 0) {
      JIV_TRY(write_bytes(copy, sidecars[i].bytes));
      JIV_ASSIGN_OR_RETURN(auto copy_text, utf8_path(copy));
      Json e = Json::object();
      json_text::members(e).emplace_back("source", source_text);
      json_text::members(e).emplace_back("snapshot", copy_text);
      json_text::members(e).emplace_back("sha256", digest::hex(digest::sha256(sidecars[i].bytes)));
      manifest.push_back(std::move(e));
      continue;
    }
    const Json* earlier = prior_entry(prior, "source", source_text);
    if (!earlier) return Err(std::string("required sidecar was not snapshotted"));
    // Agrees with the plain digest recorded below for a new copy as long as no "-wal" file with
    // content lies next to it.
    JIV_ASSIGN_OR_RETURN(auto hash, source_hash(copy));
    if (!hash_is(*earlier, hash)) return Err(std::string("sidecar snapshot hash changed"));
    manifest.push_back(*earlier);
  }
  JIV_ASSIGN_OR_RETURN(auto text, pretty(manifest));
  JIV_TRY(write_bytes(manifest_path, text));
  JIV_TRY(sync_path(manifest_path));
  // Syncing a file does not cover its name, so the directory is synced after it to make the new
  // entries last.
  JIV_TRY(sync_path(batch_dir));
  return manifest_path;
}

}  // namespace jiv::event_cli::recovery
