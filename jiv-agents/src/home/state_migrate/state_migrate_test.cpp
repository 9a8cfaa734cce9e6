/*
 * Runs the state-root migration against real files, SQLite stores, locks and sockets, from single
 * helpers up to a whole migrate() run. Small helpers build legacy and published stores and read
 * them back, so the tests judge a run by what is left on disk as well as by its Status. Relocation
 * tests pass a made-up census, which keeps processes of the host machine from deciding the result.
 * A stamp such as "S1" names one run's backup directory, so a test that needs a later run passes a
 * different stamp. Steps within a test build on the files left by the steps before them, and their
 * order matters.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/state_layout/state_layout.h"
#include "home/state_migrate/keeper_census.h"
#include "home/state_migrate/receipt.h"
#include "home/state_migrate/state_layout_migrate.h"
#include "home/state_migrate/state_layout_sqlite.h"
#include "home/state_migrate/store_tally.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state_migrate {
// A failed comparison names the statuses instead of dumping their bytes.
void PrintTo(const Status& s, std::ostream* os) {
  *os << s.word();
  // Only a status with text gets the parentheses: "moved" stays bare, while a waiting lock prints
  // as "pending (lock held)".
  if (s.has_text()) *os << " (" << s.text << ")";
}
}  // namespace jiv::state_migrate

namespace fs = std::filesystem;
using namespace jiv::state_migrate;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using K = Status::Kind;

namespace {

// Names must differ between tests that share a tree(): create_directories accepts an existing
// directory and clears nothing in it.
fs::path fresh_root(const std::string& name) {
  fs::path r = tree() / name;
  fs::create_directories(r);
  return r;
}

// A census that worked and found no keeper. The `true` matters: an unavailable census leaves a
// store pending instead of letting it move. The pid stays 0, so the fence is taken in the name of
// this process.
RelocateEnv idle_machine() {
  RelocateEnv env;
  env.census = [] { return KeeperCensus{true, {}}; };
  return env;
}

// Throws on an unknown name, so a row renamed in the layout fails the test here and not in some
// later comparison. The result refers into rows() and is not a copy.
const jiv::state_layout::Row& row_named(const std::string& name) {
  for (const auto& r : jiv::state_layout::rows())
    if (r.legacy_name == name) return r;
  throw std::runtime_error("no row " + name);
}

// Throws because gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one.
jiv::store_conn::Conn write_conn(const fs::path& p) {
  auto c = jiv::store_conn::open_write(p);
  if (!c) throw std::runtime_error(c.error().text);
  return std::move(*c);
}

// `seq` is the integer primary key, so SQLite numbers the rows itself: a new store with 3 rows has
// highest seq 3, which the verify records rely on. `u` stays empty and has no seq. Calling this on
// an existing store adds rows to it.
void make_store(const fs::path& p, int rows) {
  auto c = write_conn(p);
  ASSERT_OK(
      c.exec("CREATE TABLE IF NOT EXISTS t (seq INTEGER PRIMARY KEY, v TEXT); CREATE TABLE IF NOT EXISTS u (v TEXT);"));
  for (int i = 0; i < rows; ++i) ASSERT_OK(c.run("INSERT INTO t (v) VALUES (?1)", std::to_string(i)));
}

// The id also serves as the line and, byte for byte, as the row hash, so events with different ids
// differ in all three. No seq is given; event_ids() later reads the events back in seq order.
void add_event(jiv::store_conn::Conn& c, const std::string& id) {
  ASSERT_OK(c.run("INSERT INTO events (event_id, row_hash, ts_ms, type, source, line) VALUES (?1, ?2, 1, 't', 's', ?1)",
                  id, std::vector<std::uint8_t>(id.begin(), id.end())));
}

// Gives -1 when the store cannot be opened or queried, so a missing store is not mistaken for an
// empty table, which gives 0.
std::int64_t count_rows(const fs::path& store, const std::string& table) {
  auto c = jiv::store_conn::open_read(store);
  if (!c) return -1;
  auto n = c->query_int("SELECT COUNT(*) FROM " + table);
  return n && *n ? **n : -1;
}

// The event ids of a store in seq order; empty when it cannot be read.
std::vector<std::string> event_ids(const fs::path& store) {
  std::vector<std::string> ids;
  auto c = jiv::store_conn::open_read(store);
  if (!c) return ids;
  auto st = c->prepare("SELECT event_id FROM events ORDER BY seq");
  if (!st) return ids;
  // The loop ends on a step error as well as on the last row, so a read that fails midway shows up
  // as a shorter list.
  for (auto row = st->step(); row && *row; row = st->step()) ids.push_back(st->col_text(0));
  return ids;
}

// 0 means the file cannot be examined. Check for it before comparing two results, or two missing
// files would count as the same one.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Moves the modification time into the past. The sweep passes over records that are too young, and
// overwrite rows pick the newer file, so tests use this instead of sleeping.
void age(const fs::path& p, int secs) {
  auto t = fs::last_write_time(p);
  fs::last_write_time(p, t - std::chrono::seconds(secs));
}

// A full migrate() run chooses its own stamp, so the test can only find the directory by its being
// the sole one. It throws if there are several, and the iterator itself throws if the base is
// missing.
fs::path only_backup_dir(const fs::path& root) {
  fs::path base = root / "backups" / "state-root-migration";
  std::vector<fs::path> dirs;
  for (auto& e : fs::directory_iterator(base)) dirs.push_back(e.path());
  if (dirs.size() != 1) throw std::runtime_error("expected one backup dir");
  return dirs[0];
}

// Points into the receipt's entries, so it lasts only as long as the receipt. Calling it on the
// temporary that migrate() returns works within one expression, but the pointer must not be kept.
const Entry* entry_named(const Receipt& r, const std::string& name) {
  for (const auto& e : r.entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

TEST(MigrationReceipt, SummaryCountsInFixedOrder) {
  Receipt r;
  EXPECT_EQ(r.summary(), "0 moved, 0 merged, 0 parked, 0 deleted, 0 pending, 0 refused, 0 absent");
  r.entries = {{Status::refused("x"), "a"}, {Status::parked(), "b"}, {Status::refused("y"), "c"}};
  // The refusals were entered around the parked entry yet are counted together and printed after
  // it: the order belongs to the summary, not to the entries. Kinds with no entry still appear as
  // 0.
  EXPECT_EQ(r.summary(), "0 moved, 0 merged, 1 parked, 0 deleted, 0 pending, 2 refused, 0 absent");
}

TEST(MigrationReceipt, StampAndPre1970Clock) {
  using namespace std::chrono;
  sys_days d = year{2026} / December / 17;
  EXPECT_EQ(run_stamp(d + hours(2) + minutes(53)), "20261217T025300Z");
  // Five hours before the epoch is held at the epoch itself, so a badly set clock still yields a
  // stamp of the usual shape.
  EXPECT_EQ(run_stamp(system_clock::time_point{} - hours(5)), "19700101T000000Z");
}

// Parking the same name three times under one stamp must keep all three contents: the first keeps
// its plain name, the next become ".1" and ".2". A name that does not exist is reported as absent,
// not as an error.
TEST(MigrationReceipt, ParkingTakesTheFirstFreeSuffix) {
  fs::path root = fresh_root("park");
  for (int i = 0; i < 3; ++i) {
    write_file(root / "groom-a.md", "copy " + std::to_string(i));
    EXPECT_EQ(park_entry(root, "S", "groom-a.md"), Status::parked());
  }
  fs::path dir = backup_dir(root, "S");
  EXPECT_EQ(read_file(dir / "groom-a.md"), "copy 0");
  EXPECT_EQ(read_file(dir / "groom-a.md.1"), "copy 1");
  EXPECT_EQ(read_file(dir / "groom-a.md.2"), "copy 2");
  EXPECT_EQ(park_entry(root, "S", "nothing"), Status::absent());
}

TEST(MigrationReceipt, JsonEscape) {
  const std::pair<std::string, std::string> cases[] = {{"a\"b", "a\\\"b"},
                                                       {"t\tb", "t\\tb"},
                                                       {"c\rr", "c\\u000dr"},
                                                       {"back\\", "back\\\\"},
                                                       {"l\nf", "l\\nf"},
                                                       {"é", "é"},
                                                       {std::string("\x01", 1), "\\u0001"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(json_escape(in), want) << in;
}

TEST(StoreTally, CountsSeqMarksAndRecordText) {
  fs::path p = fresh_root("tally") / "s.db";
  auto c = write_conn(p);
  ASSERT_OK(
      c.exec("CREATE TABLE a (seq INTEGER, v TEXT); CREATE TABLE b (x TEXT); CREATE TABLE \"q\"\"t\" (seq INTEGER);"
             "CREATE TABLE sqliteX (v TEXT); CREATE TABLE n (seq INTEGER); INSERT INTO n VALUES (NULL);"
             "CREATE TABLE auto (seq INTEGER PRIMARY KEY AUTOINCREMENT);"
             "INSERT INTO a VALUES (17, 'x'); INSERT INTO a VALUES (3, 'y'); INSERT INTO a VALUES (5, 'z');"
             "INSERT INTO \"q\"\"t\" VALUES (2);"));
  auto counts = table_counts(c);
  ASSERT_OK(counts);
  // Tables whose names begin with "sqlite" are left out: both the sqlite_sequence table that
  // AUTOINCREMENT creates and the ordinary sqliteX. The table with a quote in its name is counted,
  // which needs its name quoted in the query.
  TableCounts want{{"a", 3}, {"auto", 0}, {"b", 0}, {"n", 1}, {"q\"t", 1}};
  EXPECT_EQ(*counts, want);
  auto seqs = seq_high_water(c, *counts);
  ASSERT_OK(seqs);
  // The mark is the highest seq and not the last one inserted: 17 went in before 3 and 5. A table
  // gets no mark if it is empty (`auto`), has only NULL seqs (`n`) or lacks the column (`b`).
  EXPECT_EQ(*seqs, (SeqMarks{{"a", 17}, {"q\"t", 2}}));
  // One line per table: name, row count, highest seq, with "-" where there is no mark. The sweep
  // later compares parked stores with this text.
  EXPECT_EQ(verify_text({{"a", 3}, {"b", 0}}, {{"a", 17}}), "a\t3\t17\nb\t0\t-\n");
  EXPECT_EQ(verify_text({}, {}), "");
}

TEST(MigrationFence, ParsingAndTaking) {
  EXPECT_EQ(parse_fence_pid(" +42 "), 42u);
  EXPECT_EQ(parse_fence_pid("12345\n"), 12345u);
  // One plus sign and surrounding blanks are accepted, two plus signs are not. 4294967296 is 2^32,
  // one more than a 32-bit pid can hold, and must be rejected rather than wrap to 0.
  for (const char* bad : {"-1", "word", "", "4294967296", "++1"}) EXPECT_FALSE(parse_fence_pid(bad)) << bad;

  fs::path dir = fresh_root("fence");
  fs::path fence = dir / ".migrating";
  // A holder that is gone: its fence is removed and taken.
  pid_t child = fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (child == 0) _exit(0);
  // The child must be reaped first: until then its pid still exists as a zombie and could pass for
  // a live holder.
  waitpid(child, nullptr, 0);
  write_file(fence, std::to_string(child) + "\n");
  EXPECT_EQ(take_fence(fence, 77), FenceTake::taken);
  EXPECT_EQ(read_file(fence), "77");
  // A live holder (this process) or an unreadable holder keeps it.
  write_file(fence, std::to_string(getpid()));
  EXPECT_EQ(take_fence(fence, 77), FenceTake::live);
  write_file(fence, "word");
  // A holder that cannot be parsed cannot be shown to be gone, so the fence stays.
  EXPECT_EQ(take_fence(fence, 77), FenceTake::live);
  // Clearing removes the fence only if it names the given pid. Here it holds "word", and below it
  // holds 77 while 78 asks, so both times it must survive.
  clear_own_fence(fence, 77);
  EXPECT_TRUE(fs::exists(fence));
  write_file(fence, "77");
  clear_own_fence(fence, 78);
  EXPECT_TRUE(fs::exists(fence));
  clear_own_fence(fence, 77);
  EXPECT_FALSE(fs::exists(fence));
}

TEST(KeeperCensus, KeeperRowsFromArguments) {
  // The last argument decides the verdict: true gives "stale", false "current". The graph may
  // follow its flag as a separate argument or after "=", and a command line without --store-keeper
  // gives no row at all.
  auto row = keeper_row_from({"/usr/bin/jiv-agents", "worker", "--store-keeper", "--graph", "/s/graph.db"}, 9, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->verdict, "stale");
  EXPECT_EQ(row->graph, "/s/graph.db");
  EXPECT_EQ(row->pid, 9);
  EXPECT_EQ(keeper_row_from({"jiv-agents", "--store-keeper", "--graph=/g"}, 3, false)->verdict, "current");
  EXPECT_FALSE(keeper_row_from({"jiv-agents", "worker"}, 3, false));
  // This process shows in the table, so the census is available even with no keeper.
  EXPECT_TRUE(census_blocking().available);
}

TEST(KeeperCensus, AnInstalledCensusIsTheOneReadUntilItIsRemoved) {
  set_census([] {
    KeeperCensus c;
    c.available = true;
    c.rows.push_back({"store-keeper", "stale", "/installed/graph.db", 77});
    return c;
  });
  auto installed = census_blocking();
  // Removed before the first ASSERT: that macro leaves the test on failure, and the installed
  // census would then stay in place for later tests in this process.
  set_census(nullptr);
  ASSERT_EQ(installed.rows.size(), 1u);
  EXPECT_EQ(installed.rows[0].graph, "/installed/graph.db");
  EXPECT_EQ(installed.rows[0].pid, 77);
  // The local reader again: this process runs no keeper of that graph.
  for (const auto& r : census_blocking().rows) EXPECT_NE(r.graph, "/installed/graph.db");
}

TEST(StoreRelocation, RowDecisionsBeforeAnyOpen) {
  fs::path root = fresh_root("decide");
  const auto& events = row_named("events.db");
  const auto& wal = row_named("events.db-wal");
  EXPECT_EQ(migrate_sqlite_row(root, events, true, "S", idle_machine()), Status::absent());
  write_file(root / "db" / "events.db", "");
  // The destination alone counts as moved, even as a zero-byte file: at this stage existence
  // decides and the store is not opened.
  EXPECT_EQ(migrate_sqlite_row(root, events, true, "S", idle_machine()), Status::moved());
  // A "-wal" row has no result of its own here. With its base store published and nothing left at
  // the old name, it is moved along with the base.
  EXPECT_EQ(migrate_sqlite_row(root, wal, true, "S", idle_machine()), Status::moved());
  write_file(root / "events.db-wal", "");
  // A WAL still at the old name is left alone even though the published store exists; the row
  // reports that it waits and does not touch the file.
  EXPECT_EQ(migrate_sqlite_row(root, wal, true, "S", idle_machine()), Status::pending("waits for its base row"));
  fs::remove(root / "db" / "events.db");
  fs::remove(root / "events.db-wal");
  EXPECT_EQ(migrate_sqlite_row(root, wal, true, "S", idle_machine()), Status::absent());

  make_store(root / "events.db", 2);
  EXPECT_EQ(migrate_sqlite_row(root, events, false, "S", idle_machine()), Status::pending("sqlite move (dry run)"));
  // Without a census nobody can tell whether a stale keeper has the store open, so the row waits
  // instead of moving it.
  RelocateEnv blind;
  blind.census = [] { return KeeperCensus{false, {}}; };
  EXPECT_EQ(migrate_sqlite_row(root, events, true, "S", blind), Status::pending("census unavailable"));

  fs::create_directories(tree() / "links");
  // The keeper names the store through a hard link, a different path to the same file. Comparing
  // path strings would miss it and the store would move under a stale keeper.
  fs::create_hard_link(root / "events.db", tree() / "links" / "hard.db");
  auto keepers = [&](std::string verdict, std::string graph) {
    RelocateEnv env;
    // Captured by value, since the census runs after this lambda has returned and its parameters
    // are gone.
    env.census = [=] { return KeeperCensus{true, {KeeperRow{"store-keeper", verdict, graph, 4242}}}; };
    return env;
  };
  EXPECT_EQ(migrate_sqlite_row(root, events, true, "S", keepers("stale", (tree() / "links" / "hard.db").string())),
            Status::pending("stale keeper pid 4242"));
  EXPECT_FALSE(fs::exists(root / "db" / "events.db"));
  // A current keeper, or one of another store, does not hold the move back.
  EXPECT_EQ(migrate_sqlite_row(root, events, true, "S", keepers("current", (root / "events.db").string())),
            Status::moved());
}

TEST(StoreRelocation, RelocatesAnIdleMachinesStoreAndParksItWithItsRecord) {
  fs::path root = fresh_root("relocate");
  make_store(root / "events.db", 3);
  EXPECT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S1", idle_machine()), Status::moved());
  EXPECT_EQ(count_rows(root / "db" / "events.db", "t"), 3);
  EXPECT_FALSE(fs::exists(root / "events.db"));
  EXPECT_FALSE(fs::exists(root / "db" / ".migrating"));
  EXPECT_FALSE(fs::exists(root / "db" / "events.db.migrating"));
  fs::path dir = backup_dir(root, "S1");
  EXPECT_TRUE(fs::exists(dir / "events.db"));
  // The record is taken from the store as it was parked: `t` has 3 rows and highest seq 3, `u` has
  // no rows and no seq column, hence "-".
  EXPECT_EQ(read_file(dir / "events.db.verify.tsv"), "t\t3\t3\nu\t0\t-\n");
}

TEST(StoreRelocation, AWriterHoldingTheLegacyStoreLeavesItPending) {
  fs::path root = fresh_root("held");
  make_store(root / "events.db", 1);
  auto writer = write_conn(root / "events.db");
  // BEGIN IMMEDIATE takes SQLite's write lock at once, the same lock the relocation needs on the
  // legacy store. The open transaction holds it across the call below.
  ASSERT_OK(writer.exec("BEGIN IMMEDIATE; INSERT INTO t (v) VALUES ('w');"));
  Status s = migrate_sqlite_row(root, row_named("events.db"), true, "S", idle_machine());
  EXPECT_EQ(s.kind, K::pending);
  // rfind with position 0 tests for a prefix. What follows the bracket is deliberately left open.
  EXPECT_EQ(s.text.rfind("a writer holds the legacy store past the busy timeout (", 0), 0u) << s.text;
  // Giving up must also give the fence back, or the next run would find it live and wait too.
  EXPECT_FALSE(fs::exists(root / "db" / ".migrating"));
  EXPECT_FALSE(fs::exists(root / "db" / "events.db"));
  ASSERT_OK(writer.exec("COMMIT;"));
  // The writer's transaction outlives the failed attempt: the first row plus the one it committed
  // afterwards make 2.
  EXPECT_EQ(count_rows(root / "events.db", "t"), 2);
}

TEST(StoreRelocation, LiveFenceAndBothCopies) {
  fs::path root = fresh_root("both");
  make_store(root / "events.db", 1);
  // The relocation also runs as this process, so a fence is live even when it names the very pid
  // that asks for it.
  write_file(root / "db" / ".migrating", std::to_string(getpid()));
  EXPECT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S", idle_machine()),
            Status::pending("migration fence live"));
  fs::remove(root / "db" / ".migrating");

  make_store(root / "db" / "events.db", 1);
  EXPECT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S", idle_machine()),
            Status::refused("both copies hold rows"));
  // The refusal leaves the legacy store where it was, with its row.
  EXPECT_EQ(count_rows(root / "events.db", "t"), 1);

  {
    // The connection closes at the end of the block, before the migration looks at the store. The
    // tables remain after the DELETE, so a destination counts as empty for want of rows, not of
    // tables.
    auto c = write_conn(root / "db" / "events.db");
    ASSERT_OK(c.exec("DELETE FROM t;"));
  }
  EXPECT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S", idle_machine()), Status::moved());
  // The emptied destination is set aside and not deleted, and its suffix keeps it from colliding
  // with the legacy store parked in the same directory.
  EXPECT_TRUE(fs::exists(backup_dir(root, "S") / "events.db.empty-at-publish"));
  EXPECT_EQ(count_rows(root / "db" / "events.db", "t"), 1);
}

// SQLite names a store's WAL by the path the store was opened under. A connection opened at the
// old name still uses that path after the park, so closing it late could remove a WAL that by then
// belongs to a new store. The test recreates the store in just that gap and watches the inode of
// its WAL.
TEST(StoreRelocation, AStoreReCreatedAtTheOldNameKeepsItsWalUntilTheNextRunMergesIt) {
  fs::path root = fresh_root("straggler-wal");
  {
    auto legacy = jiv::event_store::open_store(root / "events.db");
    ASSERT_OK(legacy);
    add_event(*legacy, "before");
  }
  std::optional<jiv::store_conn::Conn> straggler;
  ino_t straggler_wal = 0;
  RelocateEnv env = idle_machine();
  // A process opens the old name right after the park: a new store whose row lives
  // only in its own WAL for as long as it stays open.
  env.after_park = [&] {
    auto s = jiv::event_store::open_store(root / "events.db");
    ASSERT_OK(s);
    // Moved out of the callback to keep the connection open past the migration. Closing the last
    // connection would fold the WAL into the store and delete it, and there would be nothing left
    // to observe.
    straggler.emplace(std::move(*s));
    add_event(*straggler, "late");
    straggler_wal = inode_of(root / "events.db-wal");
  };
  ASSERT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S1", env), Status::moved());
  ASSERT_TRUE(straggler);
  ASSERT_NE(straggler_wal, 0u);
  // Every connection to the parked store is closed now; the WAL at the old name is
  // still the straggler's, and another opener of that name reads its row through it.
  EXPECT_EQ(inode_of(root / "events.db-wal"), straggler_wal);
  EXPECT_EQ(event_ids(root / "events.db"), (std::vector<std::string>{"late"}));
  // The straggler is still open here, so the import has to read its row through the WAL.
  auto merged = straggler_import(root, "S2", true);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0], (NamedStatus{"events.db", Status::merged()}));
  // "before" came over with the relocated store and "late" was appended by the import, so neither
  // run replaced the other's rows.
  EXPECT_EQ(event_ids(root / "db" / "events.db"), (std::vector<std::string>{"before", "late"}));
}

TEST(VerifySweep, EachParkedStoreIsCheckedAgainstItsOwnRecord) {
  fs::path root = fresh_root("sweep");
  make_store(root / "events.db", 3);
  make_store(root / "decisions.db", 1);
  ASSERT_EQ(migrate_sqlite_row(root, row_named("events.db"), true, "S1", idle_machine()), Status::moved());
  ASSERT_EQ(migrate_sqlite_row(root, row_named("decisions.db"), true, "S1", idle_machine()), Status::moved());
  fs::path dir = backup_dir(root, "S1");
  // Too young to judge: no entry.
  EXPECT_TRUE(verify_sweep(root, "S2").empty());
  age(dir / "events.db.verify.tsv", 60);
  age(dir / "decisions.db.verify.tsv", 60);
  EXPECT_TRUE(verify_sweep(root, "S1").empty());  // the current run's own directory
  auto first = verify_sweep(root, "S2");
  // Two stores were parked under S1 but the sweep gives one status per run directory, not one per
  // store.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (NamedStatus{"S1", Status::moved()}));
  // A record that matches is removed, which is why the S3 sweep below has nothing to report.
  EXPECT_FALSE(fs::exists(dir / "events.db.verify.tsv"));
  EXPECT_FALSE(fs::exists(dir / "decisions.db.verify.tsv"));
  EXPECT_TRUE(verify_sweep(root, "S3").empty());
}

TEST(VerifySweep, RecordCases) {
  fs::path root = fresh_root("sweep-cases");
  EXPECT_TRUE(verify_sweep(root, "S").empty());
  fs::path base = root / "backups" / "state-root-migration";
  struct Case {
    std::string name, record;
    int extra_rows;
    // No value means the sweep must give no entry for this directory.
    std::optional<Status> want;
  };
  // Each store starts with 2 rows, so its own tally for `t` is 2 rows and highest seq 2. "gained"
  // holds 3 rows against a record of 2. "seq-differs" has the right count but records 9. In
  // "count-only" the missing mark means that only the count is compared. Lines that cannot be
  // parsed are not taken as proof of a change.
  const Case cases[] = {
      {"same", "t\t2\t2\nu\t0\t-\n", 0, Status::moved()},
      {"gained", "t\t2\t2\nu\t0\t-\n", 1, Status::refused("parked copy changed after publish")},
      {"count-only", "t\t2\t-\nu\t0\n", 0, Status::moved()},
      {"seq-differs", "t\t2\t9\nu\t0\t-\n", 0, Status::refused("parked copy changed after publish")},
      {"no-tab", "t 2\n", 0, std::nullopt},
      {"bad-count", "t\tx\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    make_store(base / c.name / "events.db", 2 + c.extra_rows);
    write_file(base / c.name / "events.db.verify.tsv", c.record);
    age(base / c.name / "events.db.verify.tsv", 60);
  }
  // A record from before records were per store pairs with the first parked store.
  make_store(base / "old-style" / "events.db", 2);
  write_file(base / "old-style" / "verify.tsv", "t\t2\t2\nu\t0\t-\n");
  age(base / "old-style" / "verify.tsv", 60);
  auto got = verify_sweep(root, "S");
  std::map<std::string, Status> by;
  for (auto& [n, s] : got) by[n] = s;
  for (const auto& c : cases) {
    if (c.want)
      EXPECT_EQ(by.at(c.name), *c.want) << c.name;
    else
      EXPECT_EQ(by.count(c.name), 0u) << c.name;
  }
  EXPECT_EQ(by.at("old-style"), Status::moved());
  // A failed check keeps its record, so later sweeps can still report the difference; a passed one
  // is removed.
  EXPECT_TRUE(fs::exists(base / "gained" / "events.db.verify.tsv"));
  EXPECT_FALSE(fs::exists(base / "same" / "events.db.verify.tsv"));
}

TEST(StragglerImport, MergesNewEventsInOrderAndParks) {
  fs::path root = fresh_root("import");
  {
    auto pub = jiv::event_store::open_store(root / "db" / "events.db");
    ASSERT_OK(pub);
    add_event(*pub, "known");
    auto st = jiv::event_store::open_store(root / "events.db");
    ASSERT_OK(st);
    add_event(*st, "new-b");
    add_event(*st, "known");
    // The straggler now holds new-b, known, new-a in seq order, with "known" already published.
    add_event(*st, "new-a");
  }
  // A dry run gives no entries and must leave the straggler in place for the real run below.
  EXPECT_TRUE(straggler_import(root, "S", false).empty());
  auto got = straggler_import(root, "S", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (NamedStatus{"events.db", Status::merged()}));
  // New events go behind the published ones in the straggler's seq order, not sorted by id, and
  // "known" is not added again.
  EXPECT_EQ(event_ids(root / "db" / "events.db"), (std::vector<std::string>{"known", "new-b", "new-a"}));
  EXPECT_FALSE(fs::exists(root / "events.db"));
  EXPECT_TRUE(fs::exists(backup_dir(root, "S") / "events.db"));
}

TEST(StragglerImport, RefusesDivergingColumns) {
  fs::path root = fresh_root("import-bad");
  {
    auto pub = jiv::event_store::open_store(root / "db" / "decisions.db");
    ASSERT_OK(pub);
    auto st = jiv::event_store::open_store(root / "decisions.db");
    ASSERT_OK(st);
    // With one more column in the straggler a row could only be copied by dropping data, so the
    // import refuses the store as a whole.
    ASSERT_OK(st->exec("ALTER TABLE events ADD COLUMN extra TEXT;"));
  }
  auto got = straggler_import(root, "S", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, Status::refused("straggler import failed: the straggler's events columns diverge from "
                                           "the published store"));
  // A refused straggler is not parked; it stays at the old name with its data.
  EXPECT_TRUE(fs::exists(root / "decisions.db"));
}

TEST(StateMigrate, EmptyRootGivesOneAbsentEntryPerPlainRowAndCreatesNothing) {
  fs::path root = fresh_root("empty");
  Receipt r = migrate(root, true, idle_machine());
  // The number of plain rows in the layout. Adding or removing such a row changes it, and this
  // line must follow.
  EXPECT_EQ(r.entries.size(), 90u);
  EXPECT_EQ(r.count(K::absent), 90u);
  // Even with apply set, neither destination directories nor a backup directory appear until there
  // is something to move.
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(StateMigrate, AppendRowsDryRunAndMerge) {
  fs::path root = fresh_root("append");
  write_file(root / "groom.out.log", "A\n");
  EXPECT_EQ(entry_named(migrate(root, false, idle_machine()), "groom.out.log")->status,
            Status::pending("move (dry run)"));
  write_file(root / "logs" / "groom.out.log", "B\n");
  ::chmod((root / "logs" / "groom.out.log").c_str(), 0640);
  EXPECT_EQ(entry_named(migrate(root, false, idle_machine()), "groom.out.log")->status,
            Status::pending("append merge (dry run)"));
  // Neither dry run, the move or the merge, changed the legacy file.
  EXPECT_EQ(read_file(root / "groom.out.log"), "A\n");
  Receipt r = migrate(root, true, idle_machine());
  EXPECT_EQ(entry_named(r, "groom.out.log")->status, Status::merged());
  // The legacy content goes in front, since it was written before the log moved to its new place.
  EXPECT_EQ(read_file(root / "logs" / "groom.out.log"), "A\nB\n");
  // The merge replaces the file, so the mode set above survives only if it is carried over to the
  // replacement.
  EXPECT_EQ(jiv::testing::mode_of(root / "logs" / "groom.out.log"), 0640u);
  EXPECT_EQ(read_file(only_backup_dir(root) / "groom.out.log"), "A\n");
  EXPECT_FALSE(fs::exists(root / "groom.out.log"));
  // A second run finds everything in place.
  Receipt again = migrate(root, true, idle_machine());
  // "moved" describes the state and not an action: the file is in its new place, though this run
  // did nothing to it.
  EXPECT_EQ(entry_named(again, "groom.out.log")->status, Status::moved());
  EXPECT_EQ(again.count(K::parked) + again.count(K::merged) + again.count(K::deleted), 0u);
}

TEST(StateMigrate, ConcurrentAppendersLoseNoLineDuringTheMerge) {
  fs::path root = fresh_root("append-race");
  const fs::path fresh_log = root / "logs" / "groom.out.log";
  std::string old_lines;
  for (int i = 0; i < 20000; ++i) old_lines += "old " + std::to_string(i) + "\n";
  write_file(root / "groom.out.log", old_lines);
  // The new log must exist, even empty, or the run would do a plain move and the merge under test
  // would not happen.
  write_file(fresh_log, "");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, failed{0};
  // The writers open, append and close per line, as journal writers do, and each
  // is held up between its open and its write as a busy machine holds one up: at
  // the moment the merge replaces the file, nearly every writer has the replaced
  // file open with a line still to write, and writes it up to 40 ms later.
  constexpr int kWriters = 8, kFirstLines = 10;
  auto writer = [&](int w) {
    // A fixed seed per writer gives each its own repeatable series of delays, from 0.5 ms to just
    // over 40 ms.
    std::minstd_rand held_up(static_cast<unsigned>(w) + 1);
    // Each writer makes at least 10 attempts even if the merge ends early, so some lines are also
    // written after it.
    for (int i = 0; !stop.load() || i < kFirstLines; ++i) {
      int fd = ::open(fresh_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        failed.fetch_add(1);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500 + held_up() % 40000));
      const std::string line = "fresh " + std::to_string(w) + " " + std::to_string(i) + "\n";
      // A short write counts as a failure, so `written` is exactly the number of whole lines the
      // final file must contain.
      if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
        written.fetch_add(1);
      else
        failed.fetch_add(1);
      ::close(fd);
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  while (written.load() + failed.load() < kWriters) std::this_thread::yield();
  Receipt r = migrate(root, true, idle_machine());
  stop = true;
  // All writers must have finished before the counters and the file are compared.
  for (auto& t : writers) t.join();
  ASSERT_EQ(entry_named(r, "groom.out.log")->status, Status::merged());
  EXPECT_EQ(failed.load(), 0);
  const std::string merged = read_file(fresh_log);
  EXPECT_EQ(merged.rfind(old_lines, 0), 0u) << "older lines come first";
  std::vector<std::string> fresh;
  // substr throws when its start lies past the end. The min turns a file that is too short into an
  // empty rest, and the checks report the loss.
  std::istringstream in(merged.substr(std::min(merged.size(), old_lines.size())));
  for (std::string l; std::getline(in, l);) fresh.push_back(l);
  // Every line once: none lost in the replaced file, none carried over twice.
  EXPECT_EQ(fresh.size(), static_cast<std::size_t>(written.load()));
  // Writer number and counter make each line unique, so a line carried over twice would make the
  // set smaller than the list.
  EXPECT_EQ(std::set<std::string>(fresh.begin(), fresh.end()).size(), fresh.size());
}

TEST(StateMigrate, AnAppenderThatOpenedBeforeTheMergeAndWritesAfterItLosesNothing) {
  fs::path root = fresh_root("late-append");
  write_file(root / "groom.out.log", "old 1\n");
  write_file(root / "logs" / "groom.out.log", "fresh 1\n");
  // Opened before the merge replaces the file, written only once the merge has
  // had every chance to finish: the merge must wait for it.
  int fd = ::open((root / "logs" / "groom.out.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::atomic<bool> merged{false};
  std::thread late([&] {
    // Waits for the merge, but for at most 200 times 5 ms, about a second. The merge itself waits
    // for this descriptor, so without the limit the two would wait for each other forever.
    for (int i = 0; i < 200 && !merged.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)!::write(fd, "late 1\n", 7);
    ::close(fd);
  });
  Receipt r = migrate(root, true, idle_machine());
  merged = true;
  late.join();
  ASSERT_EQ(entry_named(r, "groom.out.log")->status, Status::merged());
  EXPECT_EQ(read_file(root / "logs" / "groom.out.log"), "old 1\nfresh 1\nlate 1\n");
}

TEST(StateMigrate, OverwriteRowsNewerModificationTimeWins) {
  fs::path root = fresh_root("overwrite");
  write_file(root / "state" / "machine-brake.json", "new");
  write_file(root / "machine-brake.json", "legacy");
  // The new file is now 100 seconds older, so the legacy one wins and replaces it. In the second
  // half the legacy file is the older one: it is parked and the current content stays.
  age(root / "state" / "machine-brake.json", 100);
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "machine-brake.json")->status, Status::moved());
  EXPECT_EQ(read_file(root / "state" / "machine-brake.json"), "legacy");
  write_file(root / "machine-brake.json", "older");
  age(root / "machine-brake.json", 100);
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "machine-brake.json")->status, Status::parked());
  EXPECT_EQ(read_file(root / "state" / "machine-brake.json"), "legacy");
}

TEST(StateMigrate, GlobRowsParkEachMatchInOrder) {
  fs::path root = fresh_root("glob");
  write_file(root / "groom-b.md", "b");
  // Written after groom-b.md, so the order expected below comes from the names and not from
  // creation.
  write_file(root / "groom-a.md", "a");
  Receipt dry = migrate(root, false, idle_machine());
  EXPECT_EQ(entry_named(dry, "groom-a.md")->status, Status::pending("park (dry run)"));
  Receipt r = migrate(root, true, idle_machine());
  std::vector<std::string> parked;
  for (const auto& e : r.entries)
    if (e.status.kind == K::parked) parked.push_back(e.name);
  EXPECT_EQ(parked, (std::vector<std::string>{"groom-a.md", "groom-b.md"}));
}

TEST(StateMigrate, LockRowsWaitForTheirDataAndForTheirHolder) {
  fs::path root = fresh_root("locks");
  write_file(root / "graph.json.lock", "");
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "graph.json.lock")->status,
            Status::pending("waiting for graph.json to move"));
  // The lock is named after graph.json, but what it waits for is the store db/graph.db; an empty
  // file there is enough.
  write_file(root / "db" / "graph.db", "");
  EXPECT_EQ(entry_named(migrate(root, false, idle_machine()), "graph.json.lock")->status,
            Status::pending("lock removal (dry run)"));
  {
    int fd = ::open((root / "graph.json.lock").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file and not to the process, so the migration's own attempt on a
    // second descriptor is refused although it runs in this same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "graph.json.lock")->status,
              Status::pending("lock held"));
    ::close(fd);
  }
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "graph.json.lock")->status, Status::deleted());
  EXPECT_FALSE(fs::exists(root / "graph.json.lock"));

  // This row belongs to the mux server, so the migration leaves the file where it is, and its lock
  // keeps waiting even in an applying run.
  write_file(root / "mux-view.json", "{}");
  write_file(root / "mux-view.json.lock", "");
  Receipt r = migrate(root, true, idle_machine());
  EXPECT_EQ(entry_named(r, "mux-view.json")->status,
            Status::pending("owner mux (the mux server moves it at its start)"));
  EXPECT_EQ(entry_named(r, "mux-view.json.lock")->status, Status::pending("waiting for mux-view.json to move"));
}

TEST(StateMigrate, SocketsAreParkedOnceTheirNewOneExists) {
  fs::path root = fresh_root("sock");
  fs::path sock = root / "graph.json.store.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that does not fit sun_path, and the socket would then appear under
  // another name. The test directory's path has to be short enough.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "graph.json.store.sock")->status,
            Status::pending("waiting for graph.json.store.sock to move"));
  // A plain file will do: the old socket is parked as soon as something exists at the new place,
  // although its descriptor is still open here.
  write_file(root / "db" / "graph.json.store.sock", "");
  EXPECT_EQ(entry_named(migrate(root, true, idle_machine()), "graph.json.store.sock")->status, Status::parked());
  ::close(fd);
}

TEST(StateMigrate, VerbArgumentsAndJsonOutput) {
  for (const char* bad : {"--force", "--", "x"}) {
    // --json is accepted, so the exit code 2 comes from the second argument, wherever it stands.
    std::vector<std::string> args{"--json", bad};
    EXPECT_EQ(run_migrate_cli(args), 2) << bad;
  }
  Receipt r;
  r.entries = {{Status::pending("why \"q\""), "a\tb"}, {Status::moved(), "c\rd"}};
  // The last flag selects JSON, the one before it says whether the run was applied. "pending"
  // counts the waiting entries, and "detail" appears only for a status with text. The text form
  // below prints names raw, so the tab and carriage return stay as they are.
  EXPECT_EQ(render("/r\"", r, false, true),
            "{\"root\":\"/r\\\"\",\"pending\":1,\"entries\":[{\"legacy\":\"a\\tb\",\"status\":\"pending\",\"detail\":"
            "\"why \\\"q\\\"\"},{\"legacy\":\"c\\u000dd\",\"status\":\"moved\"}]}\n");
  EXPECT_EQ(render("/r", r, true, false),
            "  pending: a\tb (why \"q\")\n  moved: c\rd\nstate migrate (applied): 1 moved, 0 merged, 0 parked, 0 "
            "deleted, 1 pending, 0 refused, 0 absent\n");
}

TEST(StateMigrate, TheDaemonsStepAppliesAndNamesRefusalsOnly) {
  fs::path root = fresh_root("daemon-step");
  // The daemon passes its own home directory; the state root that is migrated is the parent of it.
  fs::path home = root / "agents";
  write_file(root / "groom.out.log", "A\n");
  ::testing::internal::CaptureStderr();
  Receipt ok = run_at_daemon_start(home, idle_machine());
  // A run without refusals writes nothing to stderr, even though it moved a file.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(entry_named(ok, "groom.out.log")->status, Status::moved());
  // A file where a new place's directory must go refuses the move, and the line says so.
  write_file(root / "pr-watcher.out.log", "B\n");
  fs::remove_all(root / "logs");
  write_file(root / "logs", "not a directory");
  fs::path other = fresh_root("reclaim-root");
  write_file(other / "corrections.log", "C\n");
  // A regular file named "logs" makes it impossible to create the directory, so the move of
  // corrections.log has to end as refused.
  write_file(other / "logs", "file");
  // The variable takes precedence over the root derived from `home`, which is passed unchanged
  // below.
  jiv::testing::EnvScope reclaim("JIV_RECLAIM_STATE_ROOT", other.string());
  ::testing::internal::CaptureStderr();
  Receipt bad = run_at_daemon_start(home, idle_machine());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The whole of stderr is compared: one line with the summary, and no separate line per refused
  // entry.
  EXPECT_EQ(err, "jiv-agents-daemon: state-root migration: " + bad.summary() + "\n");
  EXPECT_EQ(entry_named(bad, "corrections.log")->status.kind, K::refused);
  EXPECT_TRUE(fs::exists(root / "pr-watcher.out.log")) << "the reclaim root is the one migrated";
}
