/*
 * Moves SQLite stores between machines in two halves that meet in a bundle directory. Saving arms
 * the fleet incident, waits for agents to go idle, stops the daemon, then copies the stores found
 * below the state root and writes a manifest of their row counts. Restoring checks the manifest,
 * the machine and each backup first, and only then replaces stores one at a time, keeping the old
 * files under a shared stamp. Both halves compare per-table counts from the same verification
 * routine. Helpers pass errors up as strings; the command functions turn them into a line on
 * stderr and exit code 1, while misuse exits with 2.
 */
#include "home/cutover/cutover.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/rpc/client.h"
#include "client/rpc/daemon_restart.h"
#include "fleet/incident/fleet_incident.h"
#include "fleet/test_hold/test_hold.h"
#include "registry/state/decode.h"
#include "home/paths/paths.h"
#include "home/state_migrate/receipt.h"
#include "home/state_migrate/store_tally.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/online_copy.h"
#include "store/store_conn/store_conn.h"

namespace jiv::cutover {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

const char* const kManifest = "manifest.json";

// The returned pointer points into `o`, so the parsed document must outlive it. A key that is
// present with a null value is found here and fails later at the caller's type check.
Result<const Json*, std::string> field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return Err(std::string("missing field `") + key + "`");
  return &*it;
}

std::string debug_counts(const TableCounts& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ", ";
    out += text::debug_quoted(k) + ": " + std::to_string(v);
  }
  return out + "}";
}

// A read-only connection to one store file, never created.
Result<store_conn::Conn, std::string> open_read_only(const fs::path& p) {
  sqlite3* db = nullptr;
  // NOMUTEX means SQLite does no locking of its own on this connection, so one thread at a time
  // may use it. Opening reads little of the file: one that is not a database can pass here and
  // fail at the first query.
  int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the detailed message belongs
    // to it, so the text is copied before the close. A null handle means there was no memory for
    // one; closing null does nothing.
    std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Err(e);
  }
  return store_conn::Conn(db, p);
}

// The user name as the manifest records it: empty when unset or not UTF-8.
std::string user_name() {
  auto u = env::var("USER");
  if (!u || !text::valid_utf8(*u)) return {};
  return *u;
}

// Names both the default bundle directory and the files that restore moves aside. Just a trailing
// Z is dropped; a stamp without one is returned unchanged.
std::string stamp_now() {
  std::string s = state_migrate::run_stamp(std::chrono::system_clock::now());
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s;
}

// A bundle's store path must stay below the state root: plain names only.
bool plain_relative(const std::string& rel) {
  fs::path p(rel);
  if (p.empty() || p.has_root_path()) return false;
  bool first = true;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s.empty()) continue;  // a repeated or trailing separator
    if (s == "..") return false;
    if (s == "." && first) return false;
    first = false;
  }
  return !first;
}

// A refusal's whole line on stderr, after what stdout already holds; exit 1.
int refuse_plain(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

int refuse(const std::string& why) { return refuse_plain("cutover restore refused: " + why); }

int64_t row_total(const TableCounts& t) {
  int64_t n = 0;
  for (const auto& [_, v] : t) n += v;
  return n;
}

// One file renamed during an install: `own` is where it belongs, `aside` is where it waits in case
// it must come back.
struct Moved {
  fs::path own, aside;
};

// Installs one store; on failure puts its old files back and says why.
Result<void, std::string> install(const fs::path& backup, const fs::path& target, const StoreEntry& entry,
                                  const std::string& stamp) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Err(ec.message());
  std::vector<Moved> moved;
  // The temporary file sits beside the target, so the later rename stays within one directory and
  // replaces the name in a single step.
  const fs::path tmp = with_suffix(target, ".cutover-tmp");
  // Undoes the renames in reverse order. Whatever now stands at an old file's path, such as a
  // newly installed store, is removed before the old file returns. Errors are ignored here so that
  // the caller still reports the failure that started the rollback.
  auto rollback = [&] {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      fs::remove(it->own, ignore);
      fs::rename(it->aside, it->own, ignore);
    }
  };
  // The empty companion is the store itself; for "a.db" the loop handles "a.db", "a.db-wal" and
  // "a.db-shm". The log must leave with its store, or SQLite could apply the old log to the newly
  // installed database.
  for (const std::string& companion : {std::string(), std::string("-wal"), std::string("-shm")}) {
    fs::path own = with_suffix(target, companion);
    std::error_code st;
    // The link itself is examined, not its destination, so even a dangling link at this path is
    // moved aside.
    if (!fs::exists(fs::symlink_status(own, st))) continue;
    fs::path aside = with_suffix(own, ".pre-cutover-" + stamp);
    fs::rename(own, aside, ec);
    if (ec) {
      rollback();
      return Err("cannot move the old store aside: " + ec.message());
    }
    // Recorded only once the rename has worked, so rollback never touches a file that was not
    // moved.
    moved.push_back({own, aside});
  }
  // The slow step writes to the temporary name; a copy that breaks off halfway never appears under
  // the store's own name. The rename runs only if the copy succeeded.
  fs::copy_file(backup, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    rollback();
    return Err("install failed: " + ec.message());
  }
  // The failure is carried out of the inner scope so that the connection object is gone before
  // rollback removes and renames the files it was reading.
  std::string failure;
  {
    auto conn = open_read_only(target);
    if (!conn) {
      failure = "cannot reopen the installed store: " + conn.error();
    } else if (auto counts = verify_copy(*conn); !counts) {
      failure = counts.error();
    } else if (*counts != entry.tables) {
      failure = "installed counts diverge from the manifest";
    }
  }
  if (!failure.empty()) {
    rollback();
    return Err(failure);
  }
  return {};
}

// A SQLite database starts with these 16 bytes, the last of them a NUL. The explicit length keeps
// that NUL in the comparison, since a plain C string would end at 15. Files shorter than 16 bytes,
// including empty ones, are not stores.
bool sqlite_header(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[16] = {};
  if (!in.read(head, sizeof head)) return false;
  return std::string_view(head, sizeof head) == std::string_view("SQLite format 3\0", 16);
}

// The match is exact and case-sensitive. "a.db-wal" has the extension ".db-wal" and
// "a.db.cutover-tmp" has ".cutover-tmp", so neither companion logs nor leftover temporaries are
// taken for stores.
bool store_name(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".db" || ext == ".sqlite" || ext == ".sqlite3";
}

// Collects paths relative to `root`, in whatever order the file system lists them. A directory
// that cannot be opened contributes nothing and raises no error.
void walk(const fs::path& root, const fs::path& skip, const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& e : it) {
    std::error_code tec;
    // Links are not followed: a linked directory is neither entered nor able to cause a loop, and
    // a linked file is not a regular file here.
    auto st = e.symlink_status(tec);
    if (tec) continue;
    const fs::path p = e.path();
    if (fs::is_directory(st)) {
      // These names are skipped only directly below the root, where "cutover" holds the default
      // bundles; a directory called "cutover" deeper down is still searched.
      if (dir == root && (p.filename() == "cutover" || p.filename() == "cargo-build")) continue;
      // Covers a bundle placed elsewhere below the root with --out, whose copies would otherwise
      // be collected as stores.
      if (paths::components_equal(p, skip)) continue;
      walk(root, skip, p, out);
    } else if (fs::is_regular_file(st) && store_name(p) && sqlite_header(p)) {
      out.push_back(p.lexically_relative(root));
    }
  }
}

// SQLite's online backup in 256-page steps with a short pause between them, so
// writers of the source get their turns. The caller holds a read transaction on
// the source, so every step reads the same image.
Result<void, std::string> backup(store_conn::Conn& src, store_conn::Conn& dst) {
  store_conn::CopyPace pace;
  pace.between = std::chrono::milliseconds(25);
  if (auto copied = store_conn::copy_into(src, dst, pace); !copied)
    return Err("backup failed: " + copied.error().message());
  return {};
}

// Copies one store and returns the counts read back from the copy, after checking that they equal
// the source's. The source stays in one read transaction from the first page copied to the last
// table counted.
Result<TableCounts, std::string> copy_store(const fs::path& src_path, const fs::path& dst_path) {
  std::error_code ec;
  private_mode::create_private_directories(dst_path.parent_path(), ec);
  if (ec) return Err(ec.message());
  sqlite3* src = nullptr;
  // Opened for writing though it is only read: a writer that ended inside a
  // transaction leaves a hot rollback journal, which SQLite rolls back before
  // anything may read the store, and a read-only connection cannot.
  if (int rc = sqlite3_open_v2(src_path.c_str(), &src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      rc != SQLITE_OK) {
    std::string e = src ? sqlite3_errmsg(src) : sqlite3_errstr(rc);
    sqlite3_close(src);
    return Err("cannot open the store: " + e);
  }
  store_conn::Conn src_conn(src, src_path);
  // Waits up to 30 seconds for another connection's lock instead of failing at once with a busy
  // error.
  if (sqlite3_busy_timeout(src, 30'000) != SQLITE_OK) return Err(std::string(sqlite3_errmsg(src)));
  // Created owner-only before SQLite opens it: the copy holds the store's rows.
  {
    // Append mode creates a missing file without truncating one that exists. The block closes the
    // stream before SQLite opens the path: on POSIX, closing any descriptor of a file drops the
    // process's locks on it, SQLite's included.
    std::ofstream touch(dst_path, std::ios::binary | std::ios::app);
  }
  private_mode::set_private_file(dst_path);
  sqlite3* dst = nullptr;
  if (int rc = sqlite3_open_v2(dst_path.c_str(), &dst,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                               nullptr);
      rc != SQLITE_OK) {
    std::string e = dst ? sqlite3_errmsg(dst) : sqlite3_errstr(rc);
    sqlite3_close(dst);
    return Err("cannot create the copy: " + e);
  }
  store_conn::Conn dst_conn(dst, dst_path);
  // One read transaction on the source for the copy and its count: a writer
  // committing between steps would otherwise restart the copy (for as long as
  // it goes on writing), and one committing after it would make the count
  // disagree with the copy. In WAL mode the writers go on meanwhile.
  if (auto r = src_conn.exec("BEGIN; SELECT COUNT(*) FROM sqlite_master;"); !r)
    return Err("cannot open the store: " + r.error().message());
  // A plain BEGIN is deferred and takes no lock; the SELECT on sqlite_master is what actually
  // started the read transaction that this copy relies on.
  JIV_TRY(backup(src_conn, dst_conn));
  // Counted before the COMMIT so that it sees the same image as the copy. The result is examined
  // only afterwards, so the transaction also ends when counting failed.
  auto source = state_migrate::table_counts(src_conn);
  (void)src_conn.exec("COMMIT");
  if (!source) return Err(source.error().message());
  TableCounts from(source->begin(), source->end());
  JIV_ASSIGN_OR_RETURN(TableCounts copied, verify_copy(dst_conn));
  if (from != copied)
    return Err("row counts diverge between the store and its copy: " + debug_counts(from) + " vs " +
               debug_counts(copied));
  return copied;
}

}  // namespace

// The order is unspecified, and a root that cannot be read gives an empty list.
std::vector<fs::path> discover_stores(const fs::path& root, const fs::path& bundle) {
  std::vector<fs::path> out;
  walk(root, bundle, root, out);
  return out;
}

Result<Manifest, std::string> snapshot(const fs::path& root, const fs::path& bundle, uint64_t generation) {
  auto rels = discover_stores(root, bundle);
  // Gives the copies, the manifest and the receipt one repeatable order, which the directory
  // listing does not promise.
  std::sort(rels.begin(), rels.end());
  std::error_code ec;
  private_mode::create_private_directories(bundle / "stores", ec);
  if (ec) return Err(bundle.string() + ": " + ec.message());
  Manifest m;
  for (const auto& rel : rels) {
    // The first store that fails ends the snapshot, leaving the copies made so far without a
    // manifest.
    auto counts = copy_store(root / rel, bundle / "stores" / rel);
    if (!counts) return Err(rel_string(rel) + ": " + counts.error());
    m.stores.push_back({rel_string(rel), std::move(*counts)});
  }
  m.created_at = time_text::rfc3339_seconds(time_text::now());
  m.user = user_name();
  // A root that is not valid UTF-8 is altered by this conversion. restore converts its own root
  // the same way before comparing, so equal paths still match.
  m.state_root = text::utf8_lossy(root.native());
  m.incident_generation = generation;
  // Written last: a manifest is found in the bundle only once every store has been copied and
  // verified, and restore refuses a bundle without one.
  if (auto w = atomic_file::write_file_atomic(bundle / kManifest, manifest_text(m), 0600); !w)
    return Err("manifest: " + w.error().message());
  return m;
}

// Checks shape and types only; whether the version, user, root and store paths are acceptable is
// left to restore. Unknown keys are ignored. Missing top-level fields are reported before any
// wrong type among them.
Result<Manifest, std::string> parse_manifest(std::string_view text) {
  std::string error;
  auto doc = json_text::parse(text, &error);
  if (!doc) return Err(error);
  if (!doc->is_object()) return Err(std::string("invalid type: expected a manifest object"));
  Manifest m;
  auto take_string = [](const Json* v, const char* key, std::string& out) -> Result<void, std::string> {
    if (!v->is_string()) return Err(std::string("invalid type for `") + key + "`: expected a string");
    out = v->get<std::string>();
    return {};
  };
  auto take_unsigned = [](const Json* v, const char* key, uint64_t max, uint64_t& out) -> Result<void, std::string> {
    // Accepts a non-negative integer whether the parser holds it as signed or unsigned; -1 and 1.5
    // are refused.
    if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
      return Err(std::string("invalid type for `") + key + "`: expected an unsigned integer");
    out = v->get<uint64_t>();
    if (out > max) return Err(std::string("invalid value for `") + key + "`: out of range");
    return {};
  };
  JIV_ASSIGN_OR_RETURN(const Json* version, field(*doc, "version"));
  JIV_ASSIGN_OR_RETURN(const Json* created, field(*doc, "created_at"));
  JIV_ASSIGN_OR_RETURN(const Json* user, field(*doc, "user"));
  JIV_ASSIGN_OR_RETURN(const Json* root, field(*doc, "state_root"));
  JIV_ASSIGN_OR_RETURN(const Json* gen, field(*doc, "incident_generation"));
  JIV_ASSIGN_OR_RETURN(const Json* stores, field(*doc, "stores"));
  uint64_t v = 0;
  JIV_TRY(take_unsigned(version, "version", UINT32_MAX, v));
  // The limit passed above makes this cast lossless: 4294967296 is refused as out of range instead
  // of wrapping to 0.
  m.version = static_cast<uint32_t>(v);
  JIV_TRY(take_string(created, "created_at", m.created_at));
  JIV_TRY(take_string(user, "user", m.user));
  JIV_TRY(take_string(root, "state_root", m.state_root));
  JIV_TRY(take_unsigned(gen, "incident_generation", UINT64_MAX, m.incident_generation));
  if (!stores->is_array()) return Err(std::string("invalid type for `stores`: expected an array"));
  for (const auto& e : *stores) {
    if (!e.is_object()) return Err(std::string("invalid type for a store entry: expected an object"));
    StoreEntry s;
    JIV_ASSIGN_OR_RETURN(const Json* rel, field(e, "rel"));
    JIV_ASSIGN_OR_RETURN(const Json* tables, field(e, "tables"));
    JIV_TRY(take_string(rel, "rel", s.rel));
    if (!tables->is_object()) return Err(std::string("invalid type for `tables`: expected an object"));
    for (auto it = tables->begin(); it != tables->end(); ++it) {
      if (!it->is_number_integer()) return Err(std::string("invalid type for a table count: expected an integer"));
      s.tables[it.key()] = it->get<int64_t>();
    }
    m.stores.push_back(std::move(s));
  }
  return m;
}

// The counterpart of parse_manifest: the key names and value types here must stay in step with
// what it demands, or restore will refuse new bundles.
std::string manifest_text(const Manifest& m) {
  Json o = Json::object();
  o["version"] = m.version;
  o["created_at"] = m.created_at;
  o["user"] = m.user;
  o["state_root"] = m.state_root;
  o["incident_generation"] = m.incident_generation;
  // Starting from an explicit array writes [] when there are no stores. A default null would be
  // refused on reading; the same holds for the object that holds each store's tables.
  Json stores = Json::array();
  for (const auto& s : m.stores) {
    Json t = Json::object();
    for (const auto& [k, v] : s.tables) t[k] = v;
    stores.push_back(Json{{"rel", s.rel}, {"tables", std::move(t)}});
  }
  o["stores"] = std::move(stores);
  return json_text::indented_dumps(o, 2);
}

std::string rel_string(const fs::path& p) {
  std::string out;
  for (const auto& c : p) {
    // The check on the last character keeps a root component from doubling its slash: "/" followed
    // by "a" gives "/a", not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += text::utf8_lossy(c.native());
  }
  return out;
}

// Appends to the whole name and leaves the extension in place: "a.db" with "-wal" gives
// "a.db-wal". An empty suffix returns the same path.
fs::path with_suffix(const fs::path& p, const std::string& suffix) { return fs::path(p.native() + suffix); }

// Integrity comes first, because counts read from a damaged file would prove nothing. save runs
// this on each new copy; restore runs it on each backup and again on each installed store.
Result<TableCounts, std::string> verify_copy(store_conn::Conn& c) {
  auto check = c.query_text("PRAGMA integrity_check;");
  if (!check) return Err("integrity check failed: " + check.error().message());
  // The query has three outcomes: an error, success without a row, and a text value. Only the
  // exact text "ok" goes on to the counts.
  if (!*check) return Err(std::string("integrity check failed: no row"));
  if (**check != "ok") return Err("integrity_check read " + **check);
  auto counts = state_migrate::table_counts(c);
  if (!counts) return Err(counts.error().message());
  return TableCounts(counts->begin(), counts->end());
}

void usage() {
  std::fputs(
      "usage: jiv agents incident cutover save [--out <dir>] [--idle-timeout <secs>] [--ignore <agent>]... | restore "
      "<bundle>\n",
      stdout);
}

// Every check up to the stamp leaves the state root untouched. Stores are replaced only after all
// of them have passed.
int restore(std::span<const std::string> words) {
  if (words.size() != 1) {
    usage();
    return 2;
  }
  const std::string& given = words[0];
  const fs::path bundle(given);
  auto home = paths::AgentsHome::from_env();
  const fs::path root = paths::user_state_root().value_or(fs::path(".jiv"));
  if (!client::daemon_lock_is_free(home))
    return refuse("a daemon is running here; stop it first (`jiv agents restart` starts one after the restore)");
  auto text = safe_read::read_regular(bundle / kManifest, safe_read::kSmallRecordCap * 256);
  if (!text) return refuse(std::string("no readable ") + kManifest + " in " + given + ": " + text.error().message());
  auto m = parse_manifest(*text);
  if (!m) return refuse(std::string(kManifest) + ": " + m.error());
  if (m->version != 1) return refuse("bundle version " + std::to_string(m->version) + " is not 1");
  // An exact text comparison with nothing resolved: "/home/u/.jiv" and "/home/u/.jiv/" count as
  // different roots.
  const std::string here = text::utf8_lossy(root.native());
  if (here != m->state_root)
    return refuse("state keys on absolute paths: the bundle's state root is " + m->state_root +
                  " and this machine's is " + here);
  const std::string user = user_name();
  if (user != m->user)
    return refuse("the bundle was saved by user " + text::debug_quoted(m->user) + " and this is " +
                  text::debug_quoted(user));
  // Needed before any entry is joined to a directory: joining an absolute path with `/` discards
  // the left side, and ".." would climb out of it. All entries are checked before the first is
  // opened.
  for (const auto& e : m->stores)
    if (!plain_relative(e.rel)) return refuse(e.rel + ": the store path escapes the state root");
  // A full pass over the backups before the first install, so damage in the last store is found
  // while every current store is still in place.
  for (const auto& e : m->stores) {
    auto conn = open_read_only(bundle / "stores" / e.rel);
    if (!conn) return refuse(e.rel + ": cannot open the backup: " + conn.error());
    auto counts = verify_copy(*conn);
    if (!counts) return refuse(e.rel + ": " + counts.error());
    if (*counts != e.tables) return refuse(e.rel + ": the backup no longer matches the manifest counts");
  }
  // One stamp for the whole run, so a single *.pre-cutover- pattern finds everything that it moved
  // aside.
  const std::string stamp = stamp_now();
  std::vector<std::pair<std::string, int64_t>> installed;
  // Each install undoes only its own store. If the third of four fails, the first two remain
  // replaced and the fourth is never tried, which is why the message lists what was already
  // installed.
  for (const auto& e : m->stores) {
    auto done = install(bundle / "stores" / e.rel, root / e.rel, e, stamp);
    if (!done) {
      std::string names;
      for (const auto& [rel, _] : installed) names += (names.empty() ? "" : ", ") + rel;
      return refuse(e.rel + ": " + done.error() + ". Installed before this: " + (names.empty() ? "none" : names) +
                    ". Replaced stores stay beside them as *.pre-cutover-" + stamp);
    }
    // The manifest's total can be reported as verified because install has just compared the same
    // counts with the installed file.
    installed.emplace_back(e.rel, row_total(e.tables));
  }
  std::printf("cutover: restored %zu stores from %s\n", installed.size(), given.c_str());
  for (const auto& [rel, n] : installed) std::printf("  %s: %lld rows verified\n", rel.c_str(), static_cast<long long>(n));
  std::fputs(
      "Next: `jiv agents restart`, then `jiv agents incident clear --reason 'cutover complete'`, then `jiv mux "
      "workspace restore`.\n",
      stdout);
  return 0;
}

// Every option takes the next word as its value, even one that looks like an option: "--out
// --ignore" sets the output to "--ignore". A repeated --out keeps the last value, while each
// --ignore adds a name.
Result<SaveArgs, std::string> parse_save(std::span<const std::string> words) {
  SaveArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w != "--out" && w != "--ignore" && w != "--idle-timeout") return Err("unrecognized argument " + text::debug_quoted(w));
    if (i + 1 >= words.size()) return Err(w + " needs a value");
    const std::string& v = words[++i];
    if (w == "--out") {
      a.out = v;
    } else if (w == "--ignore") {
      a.ignore.push_back(v);
    } else {
      auto n = text::parse_decimal<uint64_t>(v, {.plus = true});
      if (!n) return Err(std::string("--idle-timeout takes whole seconds"));
      a.idle_timeout = *n;
    }
  }
  return a;
}

// Polls the registry until no row outside `ignore` is mid-reply. The number returned counts all
// registry rows, ignored ones included.
Result<size_t, std::string> wait_idle(const paths::AgentsHome& home, const std::vector<std::string>& ignore,
                                      uint64_t idle_timeout_secs, const IdleWaitClock& clock) {
  using Steady = std::chrono::steady_clock;
  // Either function of the clock may be left empty; the steady clock and a real sleep then stand
  // in for it.
  const auto now = clock.now ? clock.now : [] { return Steady::now(); };
  const auto pause = clock.pause ? clock.pause : [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  const auto start = now();
  for (;;) {
    auto reg = state::load_registry(home.registry_json());
    // An unreadable registry ends the wait at once, since treating it as having no busy rows would
    // let the snapshot go ahead.
    if (!reg) return Err("the registry is unreadable, so idle cannot be shown: " + reg.error().message());
    std::vector<std::string> busy;
    for (const auto& row : reg->agents) {
      // Only these three states hold up the cutover; a row in any other state counts as idle.
      bool mid_reply = row.status == state::AgentStatus::Spawning || row.status == state::AgentStatus::Busy ||
                       row.status == state::AgentStatus::Restarting;
      if (mid_reply && std::find(ignore.begin(), ignore.end(), row.name) == ignore.end()) busy.push_back(row.name);
    }
    if (busy.empty()) return reg->agents.size();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now() - start);
    // Tested after the idle check, so agents that finish by the last look still succeed. With a
    // limit of 5, looks come at about 0, 2, 4 and 6 seconds and the one at 6 gives up; a limit of
    // 0 fails on the first busy look. The clamp keeps a clock that steps backwards from turning
    // into a huge unsigned number.
    if (static_cast<uint64_t>(std::max<int64_t>(0, waited.count())) >= idle_timeout_secs) {
      std::string names;
      for (const auto& n : busy) names += (names.empty() ? "" : ", ") + n;
      return Err("still mid-reply after " + std::to_string(idle_timeout_secs) + "s: " + names);
    }
    pause(std::chrono::seconds(2));
  }
}

void print_save_receipt(const fs::path& root, const fs::path& bundle, const Manifest& m) {
  std::printf("cutover: bundle %s\n", bundle.c_str());
  std::printf("%-44s %10s %7s  backup\n", "store", "rows", "tables");
  for (const auto& e : m.stores)
    std::printf("%-44s %10lld %7zu  %s\n", e.rel.c_str(), static_cast<long long>(row_total(e.tables)), e.tables.size(),
                (bundle / "stores" / e.rel).c_str());
  std::printf("\nThe source is read-only now: the incident stays armed and the daemon is down.\n");
  std::printf("On the target (same user %s, same state root %s):\n", text::debug_quoted(m.user).c_str(), root.c_str());
  // The slash after the source makes rsync copy the root's contents instead of nesting the
  // directory inside the target. The exclude starts with a slash, so it applies only at the top of
  // the root. A bundle in the default place lies below the root and travels along.
  std::printf("  rsync -a --exclude '/cargo-build/' %s/ <target>:%s/\n", root.c_str(), root.c_str());
  std::printf("  jiv agents incident cutover restore %s\n", bundle.c_str());
  std::fputs(
      "  jiv agents restart\n"
      "  jiv agents incident clear --reason 'cutover complete'\n"
      "  jiv mux workspace restore\n",
      stdout);
  std::fflush(stdout);
}

// The order matters: the bundle path is checked before the incident is armed, so a bad --out
// changes nothing. New work is then held, running replies finish, the daemon stops, and only after
// that are the stores copied.
int save(std::span<const std::string> words) {
  auto args = parse_save(words);
  if (!args) {
    std::fprintf(stderr, "cutover: %s\n", args.error().c_str());
    usage();
    return 2;
  }
  const auto home = paths::AgentsHome::from_env();
  const fs::path root = paths::user_state_root().value_or(fs::path(".jiv"));
  fs::path bundle = args->out ? fs::path(*args->out) : root / "cutover" / stamp_now();
  std::error_code ec;
  // Made absolute because the receipt prints this path in a command that may be run from another
  // directory. If that fails, the path stays as given.
  if (fs::path abs = fs::absolute(bundle, ec); !ec) bundle = abs;
  // The bundle holds a copy of every store: a link put where it goes could
  // send those copies anywhere the link points.
  if (fs::is_symlink(fs::symlink_status(bundle, ec)))
    return refuse_plain("cutover: " + bundle.string() + " is a symbolic link; pick a new --out");
  // A path that does not exist makes the iterator fail and is accepted; an existing empty
  // directory yields the end iterator and is accepted too.
  if (fs::directory_iterator it(bundle, ec); !ec && it != fs::directory_iterator())
    return refuse_plain("cutover: " + bundle.string() + " exists and is not empty; pick a new --out");

  auto armed = fleet_incident::write_transition_with_metadata(
      fleet_incident::fleet_stop_path(home), "stopped", std::string("fleet cutover: quiescing writers to snapshot the stores"),
      std::string("cutover"), {"spawns", "tests", "merges", "loops"}, {});
  if (!armed) return refuse_plain("cutover refused: cannot arm the fleet incident: " + armed.error());
  std::printf("cutover: incident stopped (generation %llu), spawns tests merges loops held\n",
              static_cast<unsigned long long>(armed->generation));
  std::fflush(stdout);
  if (auto held = test_hold::reconcile(home))
    if (auto line = held->line()) std::printf("cutover: %s\n", line->c_str());

  // From here on the incident is armed, and every refusal says it stays so.
  const auto refuse_armed = [](const std::string& line) {
    return refuse_plain(line + "\nthe incident stays armed; rerun save, or `jiv agents incident clear` to resume");
  };
  // Comes after arming, since new spawns could otherwise keep adding busy rows, and before the
  // stop, so that replies under way are not cut off.
  auto idle = wait_idle(home, args->ignore, args->idle_timeout);
  if (!idle) return refuse_armed("cutover refused: " + idle.error());
  std::printf("cutover: %zu registry rows idle\n", *idle);
  std::fflush(stdout);

  auto stopped = client::stop_daemon(home);
  if (!stopped) return refuse_armed("cutover refused: the daemon would not stop: " + stopped.error().message());
  // All three outcomes mean the daemon is down and differ only in what is reported.
  switch (stopped->kind) {
    case client::StopOutcome::Kind::not_running:
      std::printf("cutover: daemon already down\n");
      break;
    case client::StopOutcome::Kind::stopped:
      std::printf("cutover: daemon stopped (pid %u)\n", stopped->pid);
      break;
    case client::StopOutcome::Kind::killed:
      std::printf("cutover: daemon stopped (pid %u, SIGKILL after the grace)\n", stopped->pid);
      break;
  }
  std::fflush(stdout);

  auto m = snapshot(root, bundle, armed->generation);
  if (!m) return refuse_armed("cutover refused: " + m.error());
  // Checked again after the copy: a daemon started in the meantime may have written to stores
  // already copied. The bundle is kept, so a rerun with the same --out would be refused as not
  // empty.
  if (!client::daemon_lock_is_free(home))
    return refuse_armed("cutover refused: a daemon holds the supervisor lock again; the bundle at " + bundle.string() +
                        " may be stale. Stop it and rerun save.");
  print_save_receipt(root, bundle, *m);
  return 0;
}

// Help exits 0; a missing or unknown subcommand prints the same usage text but exits 2. The
// subcommands receive only the words after their own name, so a bare "save" runs with the defaults
// while a bare "restore" is misuse.
int run_cutover(std::span<const std::string> words) {
  if (words.empty()) {
    usage();
    return 2;
  }
  const std::string& sub = words[0];
  if (sub == "-h" || sub == "--help" || sub == "help") {
    usage();
    return 0;
  }
  if (sub == "restore") return restore(words.subspan(1));
  if (sub == "save") return save(words.subspan(1));
  usage();
  return 2;
}

}  // namespace jiv::cutover
