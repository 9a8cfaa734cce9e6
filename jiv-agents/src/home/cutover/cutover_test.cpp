/*
 * Exercises the cutover end to end: manifest text, restore, snapshot, the idle wait and save. Most
 * tests build small SQLite stores under the state root, run a command in-process through
 * `cutover`, and compare the exit code, the exact output and the row counts left on disk. Row
 * counts act as fingerprints: the local store and the bundle's store are given different numbers,
 * so a count tells which file is in place. The second half reads the incident record as well,
 * since save must arm it at a definite point and leave it armed after a later refusal.
 */
#include "home/cutover/cutover.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "fleet/incident/fleet_incident.h"
#include "os/env/env.h"
#include "registry/state/update.h"

namespace jiv::cutover {
namespace {

namespace fs = std::filesystem;

fs::path state_root() { return *paths::user_state_root(); }

// A store with `rows` rows in table t (and an empty table u).
void make_store(const fs::path& p, int rows) {
  // The ASSERT checks below return from this helper only; a test that calls it goes on, with the
  // failure recorded.
  fs::create_directories(p.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  // The empty table u makes a zero count part of what is compared, so a table without rows has to
  // appear in the manifest too.
  std::string sql = "CREATE TABLE t(x); CREATE TABLE u(y);";
  for (int i = 0; i < rows; ++i) sql += "INSERT INTO t VALUES(" + std::to_string(i) + ");";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Gives -1 when the file cannot be opened or has no table t, a value no real count can equal. The
// read-only open also keeps a check on a missing store from creating it.
int64_t rows_in(const fs::path& p) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// A bundle of the given stores (rel -> rows), its manifest matching the backups.
fs::path make_bundle(const std::vector<std::pair<std::string, int>>& stores) {
  fs::path bundle = testing::tree() / "bundle";
  Manifest m;
  m.created_at = "2026-01-01T09:30:00Z";
  // User and state root are taken from the running environment, so the bundle is acceptable to
  // restore as built; the refusal tests then spoil one thing at a time.
  m.user = env::var("USER").value_or("");
  m.state_root = state_root().string();
  m.incident_generation = 3;
  for (const auto& [rel, rows] : stores) {
    make_store(bundle / "stores" / rel, rows);
    // The counts must agree with what `make_store` wrote: {"a.sqlite", 5} becomes t = 5 and u = 0.
    m.stores.push_back({rel, {{"t", rows}, {"u", 0}}});
  }
  testing::write_file(bundle / "manifest.json", manifest_text(m));
  return bundle;
}

struct Run {
  int code;
  std::string out, err;
};

// Runs the command inside the test process with both streams captured. Stdout is fetched before
// the result is built; the braces then evaluate in order, ending the stderr capture last.
Run cutover(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_cutover(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Compared in full, so a change to the usage wording has to be made here as well.
const std::string kUsage =
    "usage: jiv agents incident cutover save [--out <dir>] [--idle-timeout <secs>] [--ignore <agent>]... | restore "
    "<bundle>\n";

TEST(Cutover, ManifestRoundTripsAndNamesAMissingField) {
  Manifest m;
  m.created_at = "2026-01-01T09:30:00Z";
  m.user = "ann";
  m.state_root = "/h/.jiv";
  m.incident_generation = 7;
  // The second store has an empty table map: an empty `tables` is valid, whereas the missing key
  // tested below is an error.
  m.stores = {{"a.sqlite", {{"t", 2}}}, {"db/events.db", {}}};
  std::string text = manifest_text(m);
  EXPECT_NE(text.back(), '\n');
  // Pins the order of the first keys and the two-space indentation, which a comparison of parsed
  // values would not notice.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"created_at\"", 0), 0u) << text;
  auto back = parse_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->stores.size(), 2u);
  EXPECT_EQ(back->stores[0].tables, (TableCounts{{"t", 2}}));
  EXPECT_EQ(back->incident_generation, 7u);
  auto doc = json_text::parse(text);
  doc->erase("user");
  EXPECT_EQ(parse_manifest(json_text::compact_dumps(*doc)).error(), "missing field `user`");
  (*doc)["user"] = "ann";
  (*doc)["stores"][0].erase("tables");
  // The user is back in place, so the only key missing is the one inside the first store. The
  // message names the key alone, without saying which store lacked it.
  EXPECT_EQ(parse_manifest(json_text::compact_dumps(*doc)).error(), "missing field `tables`");
  // The suffix follows the whole file name and does not replace the extension, which is how SQLite
  // names its sidecar files.
  EXPECT_EQ(with_suffix("db/events.db", "-wal"), fs::path("db/events.db-wal"));
  EXPECT_EQ(rel_string(fs::path("db") / "x.db"), "db/x.db");
}

// Asking for help exits 0, while no word, an unknown word, or a restore without exactly one bundle
// exits 2. The same usage text goes to stdout in all of these cases.
TEST(Cutover, TheSubVerbWordDecides) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
  } cases[] = {
      {{}, 2, kUsage}, {{"help"}, 0, kUsage}, {{"--help"}, 0, kUsage}, {{"bogus"}, 2, kUsage},
      {{"restore"}, 2, kUsage}, {{"restore", "a", "b"}, 2, kUsage},
  };
  for (const auto& c : cases) {
    auto r = cutover(c.words);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Cutover, RestoreRefusesBeforeTouchingAnything) {
  // One local row against five in the bundle: if a refused restore had installed anything, the
  // count checked after each case would be 5 instead of 1.
  make_store(state_root() / "a.sqlite", 1);
  fs::path bundle = make_bundle({{"a.sqlite", 5}});
  auto manifest = *json_text::parse(testing::read_file(bundle / "manifest.json"));
  // Each change is applied to a fresh copy of the good manifest, so the cases do not pile up and
  // their order does not matter.
  auto with = [&](const std::function<void(json_text::Json&)>& change) {
    auto m = manifest;
    change(m);
    testing::write_file(bundle / "manifest.json", json_text::compact_dumps(m));
  };
  // Each case spoils one field and expects the full message. The trailing slash shows that state
  // roots are compared as text, not as equivalent paths; "./a.sqlite" is refused although it would
  // resolve inside the root. In the last case the manifest says 6 rows while the backup still
  // holds 5.
  struct Case {
    const char* what;
    std::function<void(json_text::Json&)> change;
    std::string err;
  } cases[] = {
      {"missing key", [](json_text::Json& m) { m.erase("state_root"); },
       "manifest.json: missing field `state_root`"},
      {"other version", [](json_text::Json& m) { m["version"] = 2; }, "bundle version 2 is not 1"},
      {"trailing slash", [&](json_text::Json& m) { m["state_root"] = state_root().string() + "/"; },
       "state keys on absolute paths: the bundle's state root is " + state_root().string() +
           "/ and this machine's is " + state_root().string()},
      {"other user", [](json_text::Json& m) { m["user"] = "mallory"; },
       "the bundle was saved by user \"mallory\" and this is \"" + env::var("USER").value_or("") + "\""},
      {"absolute rel", [](json_text::Json& m) { m["stores"][0]["rel"] = "/etc/x.db"; },
       "/etc/x.db: the store path escapes the state root"},
      {"dotdot rel", [](json_text::Json& m) { m["stores"][0]["rel"] = "db/../../x.db"; },
       "db/../../x.db: the store path escapes the state root"},
      {"leading dot", [](json_text::Json& m) { m["stores"][0]["rel"] = "./a.sqlite"; },
       "./a.sqlite: the store path escapes the state root"},
      {"counts moved", [](json_text::Json& m) { m["stores"][0]["tables"]["t"] = 6; },
       "a.sqlite: the backup no longer matches the manifest counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    with(c.change);
    auto r = cutover({"restore", bundle.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cutover restore refused: " + c.err + "\n");
    EXPECT_EQ(rows_in(state_root() / "a.sqlite"), 1);
  }
  // A damaged backup fails its integrity check.
  with([](json_text::Json&) {});
  // The manifest was just rewritten unchanged, so the damaged file is the only thing left to
  // refuse. 4096 bytes of 'x' carry no SQLite header.
  testing::write_file(bundle / "stores/a.sqlite", std::string(4096, 'x'));
  auto r = cutover({"restore", bundle.string()});
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, because the rest of the message is the detail of the failed check.
  EXPECT_EQ(r.err.rfind("cutover restore refused: a.sqlite: integrity check failed: ", 0), 0u) << r.err;
  EXPECT_EQ(rows_in(state_root() / "a.sqlite"), 1);
  // A running daemon (a holder of its lock) refuses first of all.
  testing::ChildProcesses kids;
  fs::create_directories(paths::AgentsHome::from_env().path());
  // The bundle's backup is still damaged at this point, so getting the daemon message instead of
  // the integrity one proves that the lock is checked before the backups are verified.
  ASSERT_GT(kids.lock_holder(paths::AgentsHome::from_env().supervisor_sock_lock().string()), 0);
  r = cutover({"restore", bundle.string()});
  EXPECT_EQ(r.err,
            "cutover restore refused: a daemon is running here; stop it first (`jiv agents restart` starts one after "
            "the restore)\n");
}

TEST(Cutover, RestoreInstallsEachStoreAndKeepsTheOldFilesBeside) {
  // Only this store has a predecessor; a.sqlite is new to the root, so the restore covers both
  // replacing and adding.
  make_store(state_root() / "db/events.db", 1);
  // The sidecars have to move aside with their database. Left under their old names, they would
  // sit beside a new database they do not belong to, and SQLite could take them for its own.
  testing::write_file(state_root() / "db/events.db-wal", "old wal");
  testing::write_file(state_root() / "db/events.db-shm", "old shm");
  fs::path bundle = make_bundle({{"a.sqlite", 2}, {"db/events.db", 3}});
  auto r = cutover({"restore", bundle.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cutover: restored 2 stores from " + bundle.string() +
                       "\n  a.sqlite: 2 rows verified\n  db/events.db: 3 rows verified\nNext: `jiv agents restart`, "
                       "then `jiv agents incident clear --reason 'cutover complete'`, then `jiv mux workspace "
                       "restore`.\n");
  EXPECT_EQ(rows_in(state_root() / "db/events.db"), 3);
  std::vector<std::string> aside;
  for (const auto& f : fs::directory_iterator(state_root() / "db"))
    if (f.path().filename().string().find(".pre-cutover-") != std::string::npos)
      aside.push_back(f.path().filename().string());
  // Sorting fixes the order that the directory listing leaves open: '-' sorts before '.', so the
  // -shm and -wal names come ahead of the database's own.
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u);
  // The stamp is whatever follows the last dash of the first name. Building all three expected
  // names from it checks that one restore uses a single stamp for a store and its sidecars.
  const std::string stamp = aside[0].substr(aside[0].rfind('-') + 1);
  EXPECT_EQ(aside, (std::vector<std::string>{"events.db-shm.pre-cutover-" + stamp, "events.db-wal.pre-cutover-" + stamp,
                                             "events.db.pre-cutover-" + stamp}));
  // The file set aside is still a usable database holding the old single row, so it can serve for
  // going back by hand.
  EXPECT_EQ(rows_in(state_root() / "db" / ("events.db.pre-cutover-" + stamp)), 1);
}

TEST(Cutover, AFailedInstallPutsItsOldFilesBackAndStopsThere) {
  // The bundle's stores hold 1 to 5 rows and the local ones 9 each, so 9 after the run means the
  // old file is in place and any other count means the bundle's.
  std::vector<std::pair<std::string, int>> stores = {{"s1.db", 1}, {"s2.db", 2}, {"s3.db", 3}, {"s4.db", 4}, {"s5.db", 5}};
  for (const auto& [rel, _] : stores) make_store(state_root() / rel, 9);
  fs::path bundle = make_bundle(stores);
  // The third store's place cannot take a file: a directory that is not empty
  // stands where its temporary copy goes.
  fs::create_directories(state_root() / "s3.db.cutover-tmp/blocker");
  auto r = cutover({"restore", bundle.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cutover restore refused: s3.db: install failed: "), std::string::npos) << r.err;
  // The message has to list what was already replaced, since the failure undoes only the store it
  // happened on; s1 and s2 keep their new contents.
  EXPECT_NE(r.err.find(". Installed before this: s1.db, s2.db. Replaced stores stay beside them as *.pre-cutover-"),
            std::string::npos);
  EXPECT_EQ(rows_in(state_root() / "s1.db"), 1);
  EXPECT_EQ(rows_in(state_root() / "s2.db"), 2);
  EXPECT_EQ(rows_in(state_root() / "s3.db"), 9);  // its old file is back under its name
  // s4 and s5 come after the failure and are not attempted, so they still have their 9 rows.
  EXPECT_EQ(rows_in(state_root() / "s4.db"), 9);
  EXPECT_EQ(rows_in(state_root() / "s5.db"), 9);
  std::set<std::string> stamps;
  for (const auto& f : fs::directory_iterator(state_root())) {
    auto name = f.path().filename().string();
    // Cuts the name from the marker on, leaving just the stamp part, so files of different stores
    // that moved in the same run collapse to one set entry.
    if (auto at = name.find(".pre-cutover-"); at != std::string::npos) stamps.insert(name.substr(at));
    EXPECT_EQ(name.rfind("s3.db.pre-cutover-", 0), std::string::npos) << "rolled back, so nothing stays aside";
  }
  EXPECT_EQ(stamps.size(), 1u);  // s1 and s2 moved aside under one stamp
}

TEST(Cutover, SnapshotCopiesEveryStoreInPathOrderIntoAnOwnerOnlyBundle) {
  const fs::path root = state_root();
  make_store(root / "db2/x.db", 4);
  make_store(root / "db/events.db", 3);
  make_store(root / "a.sqlite", 2);
  make_store(root / "db/cutover/nested.sqlite3", 1);  // only the top-level cutover is passed over
  make_store(root / "cargo-build/c.db", 1);
  make_store(root / "cutover/old/stores/a.sqlite", 1);
  // The name fits but the content has no SQLite header, so this file must be left out.
  testing::write_file(root / "notes.db", "not a database at all, just text");
  // The reverse case: the content begins like a database, but the name ends in .db-wal, which is
  // not one of the store extensions.
  testing::write_file(root / "db/events.db-wal", "SQLite format 3");
  // If links were followed, a.sqlite would be listed a second time as link.db.
  fs::create_symlink(root / "a.sqlite", root / "link.db");
  // The bundle lies inside the root being copied, and not under the skipped top-level `cutover`,
  // so only the exclusion of the bundle itself keeps its contents out.
  const fs::path bundle = root / "bundles/b1";
  make_store(bundle / "stores/stale.db", 1);  // never copied into itself

  auto m = snapshot(root, bundle, 11);
  ASSERT_TRUE(m) << m.error();
  std::vector<std::string> rels;
  for (const auto& e : m->stores) rels.push_back(e.rel);
  // Stores come in path order whatever order they were created in. The indexed check on the next
  // line relies on this, with db/events.db third.
  EXPECT_EQ(rels, (std::vector<std::string>{"a.sqlite", "db/cutover/nested.sqlite3", "db/events.db", "db2/x.db"}));
  EXPECT_EQ(m->stores[2].tables, (TableCounts{{"t", 3}, {"u", 0}}));
  EXPECT_EQ(rows_in(bundle / "stores/db2/x.db"), 4);
  EXPECT_EQ(m->incident_generation, 11u);
  EXPECT_EQ(m->state_root, root.string());

  auto back = parse_manifest(testing::read_file(bundle / "manifest.json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->stores.size(), 4u);
  EXPECT_EQ(testing::mode_of(bundle / "manifest.json"), 0600u);
  EXPECT_EQ(testing::mode_of(bundle / "stores"), 0700u);
  // An intermediate directory made for a nested store has to be owner-only as well, not just the
  // top of the bundle.
  EXPECT_EQ(testing::mode_of(bundle / "stores/db/cutover"), 0700u);
  EXPECT_EQ(testing::mode_of(bundle / "stores/db/events.db"), 0600u);

  // The bundle it made restores onto the same root.
  auto r = cutover({"restore", bundle.string()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Cutover, ADamagedStoreEndsTheSnapshotWithItsPath) {
  const fs::path root = state_root();
  make_store(root / "a.sqlite", 2);
  make_store(root / "b.db", 2);
  // Damage the second store past its header: the copy cannot verify.
  {
    std::fstream f(root / "b.db", std::ios::in | std::ios::out | std::ios::binary);
    // Offset 100 is the end of the SQLite file header. The header stays whole, so the file is
    // still discovered as a store, but the first page's content after it is junk.
    f.seekp(100);
    std::string junk(3000, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto m = snapshot(root, testing::tree() / "out", 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("b.db: ", 0), 0u) << m.error();
  // a.sqlite sorts before b.db, so it was copied before the failure, and that finished copy stays
  // in the output directory.
  EXPECT_EQ(rows_in(testing::tree() / "out/stores/a.sqlite"), 2);
}

TEST(Cutover, AStoreWhoseWriterDiedInsideATransactionIsRolledBackAndCopied) {
  const fs::path root = state_root();
  make_store(root / "db/events.db", 3);
  // The writer spills its uncommitted pages into the file and ends without a
  // commit, leaving the hot journal that only a connection that may write can
  // roll back.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open((root / "db/events.db").c_str(), &db) != SQLITE_OK) ::_exit(1);
    // A cache of one page forces changed pages out to the database file before any commit; 200
    // rows of 4000 bytes come to about 800 kB.
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i)
      sqlite3_exec(db, "INSERT INTO t VALUES(zeroblob(4000));", nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Guards the setup: without a leftover journal, the snapshot would meet an ordinary store and
  // the test would show nothing.
  ASSERT_TRUE(fs::exists(root / "db/events.db-journal"));

  auto m = snapshot(root, testing::tree() / "out", 1);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->stores.size(), 1u);
  // Three rows, not some of the 200 uncommitted ones: the dead writer's transaction was rolled
  // back before the copy was counted.
  EXPECT_EQ(m->stores[0].tables, (TableCounts{{"t", 3}, {"u", 0}}));
  EXPECT_EQ(rows_in(testing::tree() / "out/stores/db/events.db"), 3);
}

}  // namespace
}  // namespace jiv::cutover

namespace jiv::cutover {
namespace save_test {

namespace fi = jiv::fleet_incident;

// Replaces the whole registry instead of adding to it, so the rows of one call are all the rows
// there are.
void seed_rows(const std::vector<std::pair<std::string, state::AgentStatus>>& rows) {
  auto r = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& reg) {
    reg.agents.clear();
    for (const auto& [name, status] : rows) {
      state::RegistryEntry e;
      e.name = name;
      e.cwd = "/w";
      e.harness = "codex";
      // The row's index completes the first eight digits, so the ids differ: 00000000-… for the
      // first row, 00000001-… for the second. The shape holds for up to ten rows.
      e.harness_session_id = "0000000" + std::to_string(reg.agents.size()) + "-aaaa-4aaa-8aaa-000000000000";
      e.status = status;
      reg.agents.push_back(e);
    }
  });
  ASSERT_TRUE(r) << r.error().message();
}

// Reads the incident record from its file rather than from the command's output. A result other
// than `Stopped` gives nothing, so a test can use this as a yes or no or look into the record.
std::optional<fi::IncidentRecord> armed() {
  auto v = fi::read_at(fi::fleet_stop_path(paths::AgentsHome::from_env()));
  if (auto* s = std::get_if<fi::Stopped>(&v)) return s->record;
  return std::nullopt;
}

TEST(CutoverSave, ASnapshotTakenWhileAWriterCommitsCopiesOneConsistentImage) {
  const fs::path store = state_root() / "db/busy.db";
  fs::create_directories(store.parent_path());
  sqlite3* w = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &w), SQLITE_OK);
  // Larger than one backup step, in WAL mode as the stores are.
  ASSERT_EQ(sqlite3_exec(w,
                         "PRAGMA journal_mode=WAL; CREATE TABLE t(x); CREATE TABLE pad(b);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600)"
                         " INSERT INTO pad SELECT randomblob(4000) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  // Commits go on until the snapshot is over, or a bounded number have gone in.
  std::thread writer([&] {
    while (!done && commits < 20000) {
      if (sqlite3_exec(w, "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
    }
  });
  auto m = snapshot(state_root(), testing::tree() / "busy-bundle", 1);
  // Read before the writer is told to stop, so it holds the commits made up to the snapshot's
  // return and none from the time of stopping.
  const int during = commits.load();
  done = true;
  writer.join();
  sqlite3_close(w);
  // Checked only after the join: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable would end the whole test program.
  ASSERT_TRUE(m) << m.error();
  EXPECT_LT(during, 20000) << "the snapshot waited for the writer to stop";
  const auto& e = *std::find_if(m->stores.begin(), m->stores.end(), [](const StoreEntry& s) { return s.rel == "db/busy.db"; });
  // How many rows the copy caught depends on timing, so no number is expected; what must hold is
  // that the manifest and the copy agree on it.
  EXPECT_EQ(rows_in(testing::tree() / "busy-bundle/stores/db/busy.db"), e.tables.at("t"));
  EXPECT_EQ(e.tables.at("pad"), 600);
}

// The one accepted case shows the merging rules: a repeated `--out` keeps the last value, a
// repeated `--ignore` collects them in order, and "+7" reads as 7. The twenty-digit time-out is
// refused because it exceeds the 64-bit maximum of about 1.8e19.
TEST(CutoverSave, OptionsAreReadInPairs) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // "" when parsed
  } cases[] = {
      {{"--idle-timeout"}, "--idle-timeout needs a value"},
      {{"--idle-timeout", "1.5"}, "--idle-timeout takes whole seconds"},
      {{"--idle-timeout", "-1"}, "--idle-timeout takes whole seconds"},
      {{"--idle-timeout", ""}, "--idle-timeout takes whole seconds"},
      {{"--idle-timeout", "99999999999999999999"}, "--idle-timeout takes whole seconds"},
      {{"extra"}, "unrecognized argument \"extra\""},
      {{"--out", "a", "--ignore"}, "--ignore needs a value"},
      {{"--out", "a", "--out", "b", "--ignore", "x", "--ignore", "y", "--idle-timeout", "+7"}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_save(c.words);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->out, "b");
      EXPECT_EQ(r->ignore, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(r->idle_timeout, 7u);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto bad = cutover({"save", "--idle-timeout"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "cutover: --idle-timeout needs a value\n");
  EXPECT_EQ(bad.out, kUsage);
  // Faulty words are refused before the incident is armed, so a typing mistake does not hold the
  // fleet.
  EXPECT_FALSE(armed());
}

TEST(CutoverSave, TheIdleWaitPollsUntilTheTimeOutAndHonoursOnlyExactIgnores) {
  const auto home = paths::AgentsHome::from_env();
  seed_rows({{"calm", state::AgentStatus::Idle}, {"Busy-One", state::AgentStatus::Busy},
             {"spawner", state::AgentStatus::Spawning}, {"live", state::AgentStatus::Live}});
  std::chrono::steady_clock::time_point t{};
  int pauses = 0;
  // Pausing just moves the fake time forward, so the test does not sleep. `t` is shared by all the
  // calls below and is not reset, so each wait must measure its time-out from its own start.
  IdleWaitClock clock{[&] { return t; }, [&](std::chrono::seconds s) {
                        ++pauses;
                        t += s;
                      }};
  auto r = wait_idle(home, {"busy-one"}, 5, clock);
  ASSERT_FALSE(r);
  // "busy-one" differs from "Busy-One" in case and so ignores nothing. The idle and live rows do
  // not hold up the wait.
  EXPECT_EQ(r.error(), "still mid-reply after 5s: Busy-One, spawner");
  EXPECT_EQ(pauses, 3);  // read at 0, 2 and 4 s; the read at 6 s is past the time-out
  pauses = 0;
  r = wait_idle(home, {"spawner"}, 0, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "still mid-reply after 0s: Busy-One");
  // A time-out of zero still reads the registry once, and gives up without pausing if a row is
  // busy.
  EXPECT_EQ(pauses, 0);
  auto ok = wait_idle(home, {"Busy-One", "spawner"}, 0, clock);
  ASSERT_TRUE(ok) << ok.error();
  // The count takes in all four registry rows, the ignored ones included.
  EXPECT_EQ(*ok, 4u);
  // A row that finishes its reply while the wait goes on lets it through.
  pauses = 0;
  IdleWaitClock finishing{[&] { return t; }, [&](std::chrono::seconds s) {
                            ++pauses;
                            t += s;
                            // The pause doubles as the moment the registry changes: the second
                            // read finds a single ready row, hence one pause and a count of 1.
                            seed_rows({{"Busy-One", state::AgentStatus::Ready}});
                          }};
  ok = wait_idle(home, {"spawner"}, 600, finishing);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, 1u);
  EXPECT_EQ(pauses, 1);
}

TEST(CutoverSave, ASaveArmsTheIncidentStopsNothingRunningAndWritesTheBundle) {
  const fs::path root = state_root();
  make_store(root / "a.sqlite", 2);
  make_store(root / "db/events.db", 3);
  seed_rows({{"w", state::AgentStatus::Idle}});
  const fs::path out = testing::tree() / "bundle-out";
  auto r = cutover({"save", "--out", out.string(), "--idle-timeout", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The record on disk must carry the same generation as the printed receipt and, further down,
  // the manifest; that number ties a bundle to the incident it was saved under.
  auto rec = armed();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->changed_by, "cutover");
  EXPECT_EQ(rec->reason, "fleet cutover: quiescing writers to snapshot the stores");
  EXPECT_EQ(rec->scopes, (std::vector<std::string>{"spawns", "tests", "merges", "loops"}));
  EXPECT_EQ(r.out.rfind("cutover: incident stopped (generation " + std::to_string(rec->generation) +
                            "), spawns tests merges loops held\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("cutover: 1 registry rows idle\ncutover: daemon already down\ncutover: bundle " + out.string() +
                       "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("a.sqlite                                              2       2  " +
                       (out / "stores" / "a.sqlite").string() + "\n"),
            std::string::npos)
      << r.out;
  // The build directory is left out of the copy to the target just as it is left out of the
  // snapshot. The slashes after both paths make rsync copy the directory's contents rather than
  // nest the directory.
  EXPECT_NE(r.out.find("  rsync -a --exclude '/cargo-build/' " + root.string() + "/ <target>:" + root.string() + "/\n"),
            std::string::npos);
  auto m = parse_manifest(testing::read_file(out / "manifest.json"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->incident_generation, rec->generation);
  EXPECT_EQ(m->stores.front().rel, "a.sqlite");
  EXPECT_EQ(rows_in(out / "stores/db/events.db"), 3);

  // The same --out again is occupied now: refused before the incident moves.
  r = cutover({"save", "--out", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cutover: " + out.string() + " exists and is not empty; pick a new --out\n");
  // Arming again would have raised the generation, so an equal number shows that the occupied
  // directory was noticed first.
  EXPECT_EQ(armed()->generation, rec->generation);
}

TEST(CutoverSave, RefusalsAfterArmingLeaveTheIncidentArmed) {
  make_store(state_root() / "a.sqlite", 1);
  seed_rows({{"talker", state::AgentStatus::Busy}});
  // With a time-out of zero, the busy row makes the save give up at its first read, which comes
  // after arming and before any copying.
  auto r = cutover({"save", "--out", (testing::tree() / "b1").string(), "--idle-timeout", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "cutover refused: still mid-reply after 0s: talker\nthe incident stays armed; rerun save, or `jiv agents "
            "incident clear` to resume\n");
  ASSERT_TRUE(armed());
  EXPECT_FALSE(fs::exists(testing::tree() / "b1" / "manifest.json"));

  // A daemon holding the lock once the copies are made: the bundle may be stale.
  testing::ChildProcesses kids;
  ASSERT_GT(kids.lock_holder(paths::AgentsHome::from_env().supervisor_sock_lock().string()), 0);
  const fs::path b2 = testing::tree() / "b2";
  // Ignoring the busy row lets the wait pass at its first read, despite the default time-out of
  // 600 s, so this save gets as far as the final lock check.
  r = cutover({"save", "--out", b2.string(), "--ignore", "talker"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cutover refused: a daemon holds the supervisor lock again; the bundle at " + b2.string() +
                       " may be stale. Stop it and rerun save.\nthe incident stays armed; rerun save, or `jiv "
                       "agents incident clear` to resume\n");
  // The refused bundle is kept, manifest included; only the message and the exit code mark it as
  // possibly stale.
  EXPECT_TRUE(fs::exists(b2 / "manifest.json"));
  // Each of the two saves armed the incident once, so the generation went from 1 to 2.
  EXPECT_EQ(armed()->generation, 2u);
}

TEST(CutoverSave, AnOutThatIsASymbolicLinkIsRefusedBeforeAnythingMoves) {
  const fs::path target = testing::tree() / "elsewhere";
  // The link's target is empty, so the "not empty" refusal cannot be what stops this save; the
  // link itself has to be noticed.
  fs::create_directories(target);
  const fs::path link = testing::tree() / "link-out";
  fs::create_directory_symlink(target, link);
  auto r = cutover({"save", "--out", link.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cutover: " + link.string() + " is a symbolic link; pick a new --out\n");
  EXPECT_FALSE(armed());
  // Nothing was written through the link into the directory behind it.
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace save_test
}  // namespace jiv::cutover
