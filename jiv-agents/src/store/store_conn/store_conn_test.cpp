#include "store/store_conn/store_conn.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "store/store_conn/identifier.h"
#include "store/store_conn/live_store_fence.h"
#include "store/store_conn/testing/store_conn_test_util.h"

namespace jiv::store_conn {
namespace {

namespace fs = std::filesystem;
using jiv::testing::mode_of;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

std::string pragma_text(Conn& c, const char* sql) {
  auto r = c.query_text(sql);
  EXPECT_OK(r);
  return r && *r ? **r : std::string("<none>");
}

// Under the usual umask SQLite would leave a store 0644 in 0755 directories, so
// any local user could read every agent's sessions. A new store is 0600 with its
// -wal and -shm, in 0700 directories, whatever the umask.
TEST(StoreConn, QuotedIdentifiersNameTheTableTheyQuote) {
  // Each name, quoted, selects from the table of exactly that name.
  auto c = open_write(jiv::testing::tree() / "quoted.db");
  ASSERT_OK(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"events", "\"events\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""},
      {"x\" ; DROP TABLE events; --", "\"x\"\" ; DROP TABLE events; --\""},
      {"", "\"\""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(quoted_identifier(name), want);
    if (name.empty()) continue;  // SQLite refuses an empty table name
    ASSERT_OK(c->exec("CREATE TABLE " + quoted_identifier(name) + " (v)"));
    ASSERT_OK(c->exec("INSERT INTO " + quoted_identifier(name) + " VALUES (1)"));
  }
  auto n = c->query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
  ASSERT_OK(n);
  EXPECT_EQ(n->value_or(0), 4) << "every name made one table of its own";
}

TEST(StoreConn, ANewStoreIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022}) {
    SCOPED_TRACE(mask);
    mode_t saved = ::umask(mask);
    fs::path root = tree() / ("state" + std::to_string(mask));
    fs::path db = root / "db" / "graph.db";
    {
      auto c = open_write(db);
      ASSERT_OK(c);
      ASSERT_OK(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
      EXPECT_EQ(mode_of(db), 0600u);
      EXPECT_EQ(mode_of(fs::path(db.native() + "-wal")), 0600u);
      EXPECT_EQ(mode_of(fs::path(db.native() + "-shm")), 0600u);
    }
    ::umask(saved);
    EXPECT_EQ(mode_of(root / "db"), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
  }
}

// A state root left by an older version is narrowed at the next open; the data
// and a mode already narrower stay as they were.
TEST(StoreConn, AnExistingStoreLeftWideIsNarrowedAtOpen) {
  fs::path root = jiv::env::var("JIV_STATE_DIR").value_or("");
  ASSERT_FALSE(root.empty());
  fs::path db = root / "db" / "graph.db";
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  }
  for (const auto& p : {root, root / "db"}) ::chmod(p.c_str(), 0755);
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((db.native() + suffix).c_str(), 0644);
  {
    auto r = open_read(db);
    ASSERT_OK(r);
    EXPECT_EQ(mode_of(db), 0600u);  // a reader narrows the store as well
  }
  auto c = open_write(db);
  ASSERT_OK(c);
  EXPECT_EQ(c->query_int("SELECT x FROM t").value_or(std::nullopt), 7);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "db"), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(fs::path(db.native() + suffix)), 0600u) << suffix;
  ::chmod(db.c_str(), 0400);
  auto again = open_read(db);
  ASSERT_OK(again);
  EXPECT_EQ(mode_of(db), 0400u);
}

// A store path is acted on only as a store: whatever else stands at it (a link
// to a file or to a device-like file outside, a dangling link, a directory, a FIFO)
// is refused by both openers and left exactly as it was, and what a link names
// is neither created nor changed.
TEST(StoreConn, AStorePathThatIsNotARegularFileIsRefusedAndLeftAsItIs) {
  fs::path root = jiv::env::var("JIV_STATE_DIR").value_or("");
  fs::path outside = tree() / "outside";
  fs::create_directories(root / "db");
  fs::create_directories(outside);
  write_file(outside / "file.db", std::string(200, 'x'));
  ASSERT_TRUE(jiv::testing::make_device_like(outside / "device"));
  ASSERT_EQ(::mkfifo((root / "db" / "fifo.db").c_str(), 0666), 0);
  fs::create_directories(root / "db" / "dir.db");
  fs::create_symlink(outside / "file.db", root / "db" / "to-file.db");
  fs::create_symlink(outside / "device", root / "db" / "to-device.db");
  fs::create_symlink(outside / "made-by-the-link.db", root / "db" / "dangling.db");
  for (const char* p : {"file.db", "device"}) ::chmod((outside / p).c_str(), 0646);
  ::chmod((root / "db" / "fifo.db").c_str(), 0646);
  ::chmod((root / "db" / "dir.db").c_str(), 0755);
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"to-file.db", "a symbolic link"},
      {"to-device.db", "a symbolic link"},
      {"dangling.db", "a symbolic link"},
      {"dir.db", "a directory"},
      {"fifo.db", "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path db = root / "db" / c.name;
    auto before = jiv::testing::entry_of(db);
    std::string want = db.string() + ": is " + c.kind + ", not a store; a store is a regular file";
    auto w = open_write(db);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), want);
    auto r = open_read(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(jiv::testing::entry_of(db), before);
    EXPECT_FALSE(fs::exists(db.native() + "-wal"));
  }
  EXPECT_EQ(mode_of(outside / "file.db"), 0646u);
  EXPECT_EQ(read_file(outside / "file.db"), std::string(200, 'x'));
  EXPECT_EQ(mode_of(outside / "device"), 0646u);
  EXPECT_EQ(mode_of(root / "db" / "fifo.db"), 0646u);
  EXPECT_EQ(mode_of(root / "db" / "dir.db"), 0755u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made-by-the-link.db")));
}

// A store named in a directory the product does not own (one a user shares, say)
// is created there owner-only, but the directories that were already there keep
// their modes: only the state root is the product's to narrow.
TEST(StoreConn, AStoreOutsideTheStateRootLeavesItsDirectoriesAsTheyWere) {
  fs::path shared = tree() / "shared";
  fs::create_directories(shared / "db");
  ::chmod(shared.c_str(), 0755);
  ::chmod((shared / "db").c_str(), 0755);
  {
    auto c = open_write(shared / "db" / "graph.db");
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE t (x);"));
    EXPECT_EQ(mode_of(shared / "db" / "graph.db"), 0600u);
  }
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "db"), 0755u);
  ::chmod((shared / "db" / "graph.db").c_str(), 0644);
  ASSERT_OK(open_read(shared / "db" / "graph.db"));
  EXPECT_EQ(mode_of(shared / "db" / "graph.db"), 0644u);
}

TEST(StoreConn, OpenWriteCreatesParentsAndSetsWalAndFullSync) {
  fs::path db = tree() / "a/b/c/store.db";
  auto c = open_write(db);
  ASSERT_OK(c);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(pragma_text(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_text(*c, "PRAGMA synchronous"), "2");  // FULL
}

// A store shared in SQLite's default form keeps its rollback journal: the door
// neither switches it to WAL nor changes its synchronous level.
TEST(StoreConn, OpenWriteWithSqliteDefaultsLeavesTheJournalAlone) {
  fs::path db = tree() / "defaults/store.db";
  OpenOptions opts;
  opts.sqlite_defaults = true;
  for (int round = 0; round < 2; ++round) {
    auto c = open_write(db, opts);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE IF NOT EXISTS t (x)"));
    EXPECT_EQ(pragma_text(*c, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(pragma_text(*c, "PRAGMA synchronous"), "2");
  }
  EXPECT_FALSE(fs::exists(fs::path(db.native() + "-wal")));
}

// A writer that meets another writer's lock waits for it rather than failing,
// and gives up once its own timeout has run out.
TEST(StoreConn, AWriterWaitsForTheLockUntilItsTimeout) {
  fs::path db = tree() / "busy/store.db";
  auto holder = open_write(db);
  ASSERT_OK(holder);
  ASSERT_OK(holder->exec("CREATE TABLE t(x)"));
  auto waiter = open_write(db);
  ASSERT_OK(waiter);

  auto held = Txn::begin_immediate(*holder);
  ASSERT_OK(held);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_OK(held->commit());
  });
  auto waited = Txn::begin_immediate(*waiter);
  release.join();
  ASSERT_OK(waited);  // the default wait outlasts a short hold
  ASSERT_OK(waited->commit());

  auto again = Txn::begin_immediate(*holder);
  ASSERT_OK(again);
  waiter->set_busy_timeout(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  auto refused = Txn::begin_immediate(*waiter);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().busy()) << refused.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  waiter->set_busy_timeout(std::chrono::milliseconds(0));
  EXPECT_FALSE(Txn::begin_immediate(*waiter)) << "no timeout, no wait";
}

TEST(StoreConn, OpenReadOfMissingFileFailsWithPathAndCreatesNothing) {
  fs::path db = tree() / "missing/store.db";
  auto c = open_read(db);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind(db.string() + ": ", 0), 0u) << c.error().message();
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.parent_path()));
}

// A rollback-mode store whose writer died inside a transaction: the committed
// rows are read, not a refusal to read the store at all.
TEST(StoreConn, OpenReadRollsBackAHotJournalADeadWriterLeft) {
  const fs::path db = tree() / "rollback/store.db";
  fs::create_directories(db.parent_path());
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE t(v); INSERT INTO t VALUES(1),(2),(3);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  // The writer spills its uncommitted pages into the file and ends without a
  // commit or a rollback.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) ::_exit(1);
    sqlite3_exec(h, "PRAGMA cache_size=1; BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < 200; ++i) sqlite3_exec(h, "INSERT INTO t VALUES(zeroblob(4000));", nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(fs::path(db.native() + "-journal"))) << "no hot journal: the fixture shows nothing";

  auto c = open_read(db);
  ASSERT_TRUE(c) << c.error().message();
  auto n = c->query_int("SELECT count(*) FROM t");
  ASSERT_OK(n);
  ASSERT_TRUE(*n);
  EXPECT_EQ(**n, 3);
}

TEST(StoreConn, FileSizesAroundTheHeader) {
  struct Case {
    std::size_t size;
    bool refused_by_size;
  };
  for (Case k : {Case{0, false}, Case{1, true}, Case{42, true}, Case{99, true}, Case{100, false}}) {
    SCOPED_TRACE(k.size);
    fs::path db = tree() / ("s" + std::to_string(k.size) + ".db");
    std::string junk(k.size, 'x');
    write_file(db, junk);
    for (bool write : {true, false}) {
      auto c = write ? open_write(db) : open_read(db);
      if (k.size == 0) {
        EXPECT_OK(c);
        continue;
      }
      ASSERT_FALSE(c);
      if (k.refused_by_size) {
        EXPECT_EQ(c.error().message(), db.string() + ": file is not a database");
      } else {
        // Past the size test SQLite itself refuses, the path still in front.
        EXPECT_EQ(c.error().message().rfind(db.string() + ": ", 0), 0u) << c.error().message();
        EXPECT_NE(c.error().message().find("not a database"), std::string::npos) << c.error().message();
      }
      EXPECT_EQ(read_file(db), junk) << "refused file must be left untouched";
    }
  }
}

TEST(StoreConn, WalSwitchRefusedAsBusyStillOpensWithFullSync) {
  fs::path db = tree() / "rollback.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // A reader in another process keeps the rollback journal mode from changing.
  jiv::testing::LockHolder reader(db, "BEGIN; SELECT count(*) FROM t;");
  ASSERT_TRUE(reader.held());
  auto c = open_write(db, OpenOptions{std::chrono::milliseconds(100)});
  ASSERT_OK(c);
  EXPECT_EQ(pragma_text(*c, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma_text(*c, "PRAGMA synchronous"), "2");
  reader.release();
  auto again = open_write(db);
  ASSERT_OK(again);
  EXPECT_EQ(pragma_text(*again, "PRAGMA journal_mode"), "wal");
}

TEST(StoreConn, ParentThatCannotBeADirectoryNamesTheParent) {
  write_file(tree() / "blocker", "plain file");
  fs::path db = tree() / "blocker/sub/store.db";
  auto c = open_write(db);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind((tree() / "blocker/sub").string() + ": ", 0), 0u) << c.error().message();
  EXPECT_GT(c.error().message().size(), (tree() / "blocker/sub").string().size() + 2);

  // A parent that exists as a plain file.
  fs::path db2 = tree() / "blocker/store.db";
  auto c2 = open_write(db2);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().message().rfind((tree() / "blocker").string() + ": ", 0), 0u) << c2.error().message();
}

TEST(StoreConn, LiveStoreRefusalIsPassedOnUnchangedAndNothingIsCreated) {
  // A build tool's launch is fenced off the account's live root whichever checkout
  // the binary was built in, so the fence refuses here on every machine.
  jiv::testing::EnvScope build_tool("CARGO_MANIFEST_DIR", "1");
  auto home = paths::passwd_home();
  ASSERT_TRUE(home) << "this account has no home in the password database";
  const fs::path live = *home / ".jiv";
  const fs::path db = live / "jiv-store-conn-test-never-created/events.db";
  ASSERT_FALSE(fs::exists(db.parent_path())) << "left there by an earlier run";
  const bool live_was_there = fs::exists(live);
  auto refusal = live_store_fence::refuse_worktree_build_on_operator_store(db);
  ASSERT_TRUE(refusal);
  auto c = open_write(db);
  const bool created = fs::exists(db.parent_path());
  // An opener that made its directories before asking must not leave them in the
  // account's real home for every later run to trip over.
  std::error_code ec;
  fs::remove_all(db.parent_path(), ec);
  if (!live_was_there) fs::remove(live, ec);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), *refusal);
  EXPECT_FALSE(created);
}

TEST(StoreConn, BusyIsRecognisedByResultCodeOnly) {
  struct Case {
    int code;
    bool busy;
  };
  for (Case k : {Case{SQLITE_BUSY, true}, Case{SQLITE_BUSY_SNAPSHOT, true}, Case{SQLITE_BUSY_TIMEOUT, true},
                 Case{SQLITE_LOCKED, true}, Case{SQLITE_LOCKED_SHAREDCACHE, true}, Case{SQLITE_ERROR, false},
                 Case{SQLITE_CONSTRAINT_UNIQUE, false}, Case{SQLITE_IOERR, false}, Case{SQLITE_NOTADB, false}}) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(is_busy_code(k.code), k.busy);
    // The message plays no part, whatever it says.
    EXPECT_EQ((SqlError{k.code, "database is locked"}).busy(), k.busy);
  }
}

TEST(StoreConn, BeginImmediateAgainstAnotherWriterFailsAsBusy) {
  fs::path db = tree() / "held.db";
  ASSERT_TRUE(open_write(db));
  jiv::testing::LockHolder writer(db, "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer.held());
  auto c = open_write(db, OpenOptions{std::chrono::milliseconds(50)});
  ASSERT_OK(c);
  auto t = Txn::begin_immediate(*c);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().busy()) << t.error().code << " " << t.error().message();
  writer.release();
  auto t2 = Txn::begin_immediate(*c);
  EXPECT_OK(t2);
}

TEST(StoreConn, BoundValuesRoundTripVerbatim) {
  auto c = open_write(tree() / "vals.db");
  ASSERT_OK(c);
  ASSERT_TRUE(c->exec("CREATE TABLE v(t TEXT, i INTEGER, d REAL, b BLOB, n TEXT)"));
  const std::string hostile = std::string("x'); DROP TABLE v; --\0tail", 25);
  std::vector<std::uint8_t> blob{0, 1, 255};
  auto ins = c->prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  ins->bind_all(hostile, INT64_MIN, 2.0, nullptr, std::optional<std::string>{}).bind_blob(4, blob);
  ASSERT_TRUE(ins->run());
  auto sel = c->prepare("SELECT t, i, d, b, n FROM v");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->col_text(0), hostile);
  EXPECT_EQ(sel->col_int(1), INT64_MIN);
  EXPECT_EQ(sel->type(2), SQLITE_FLOAT);
  EXPECT_EQ(sel->col_blob(3), blob);
  EXPECT_TRUE(sel->is_null(4));
  auto done = sel->step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

TEST(StoreConn, BindFailureIsReportedByStep) {
  auto c = open_write(tree() / "bind.db");
  ASSERT_TRUE(c);
  auto st = c->prepare("SELECT ?1");
  ASSERT_TRUE(st);
  st->bind(2, std::int64_t{1});  // out of range
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_RANGE);
}

TEST(StoreConn, TransactionRollsBackUnlessCommitted) {
  auto c = open_write(tree() / "tx.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t(x)"));
  {
    auto t = Txn::begin_immediate(*c);
    ASSERT_TRUE(t);
    ASSERT_TRUE(c->run("INSERT INTO t VALUES (?1)", 1));
    EXPECT_FALSE(c->autocommit());
  }
  EXPECT_TRUE(c->autocommit());
  {
    auto t = Txn::begin_immediate(*c);
    ASSERT_TRUE(t);
    ASSERT_TRUE(c->run("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(t->commit());
  }
  auto s = c->query_text("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(**s, "2");
}

TEST(StoreConn, CachedStatementsAreCompiledOncePerConnectionAndRewound) {
  auto c = open_write(tree() / "cache.db");
  ASSERT_OK(c);
  ASSERT_TRUE(c->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  auto first = c->cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
  ASSERT_OK(first);
  (*first)->bind(1, 2);
  auto row = (*first)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*first)->col_int(0), 2);
  // Asked again before it finished: the same statement, rewound, bindings kept.
  auto again = c->cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *first);
  row = (*again)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*again)->col_int(0), 2);
  auto other = c->cached("SELECT count(*) FROM t");
  ASSERT_OK(other);
  EXPECT_NE(*other, *first);

  // A failed bind is reported by its own use only.
  (*first)->bind(9, 1);
  EXPECT_FALSE((*first)->step());
  auto after = c->cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
  ASSERT_OK(after);
  (*after)->bind(1, 3);
  row = (*after)->step();
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ((*after)->col_int(0), 3);

  // SQL that does not compile is refused each time and not kept.
  for (int i = 0; i < 2; ++i) {
    auto bad = c->cached("SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "no such column: nope");
  }
}

TEST(StoreConn, CachedStatementsFollowTheirConnection) {
  auto a = open_write(tree() / "a.db");
  auto b = open_write(tree() / "b.db");
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_TRUE(a->exec("CREATE TABLE t(x); INSERT INTO t VALUES ('a');"));
  ASSERT_TRUE(b->exec("CREATE TABLE t(x); INSERT INTO t VALUES ('b');"));
  auto read = [](Conn& c) {
    auto st = c.cached("SELECT x FROM t");
    EXPECT_OK(st);
    if (!st) return std::string();
    auto row = (*st)->step();
    return row && *row ? (*st)->col_text(0) : std::string();
  };
  EXPECT_EQ(read(*a), "a");
  EXPECT_EQ(read(*b), "b");
  Conn moved = std::move(*a);
  EXPECT_EQ(read(moved), "a");
  moved = std::move(*b);  // the old handle closes with its statements
  EXPECT_EQ(read(moved), "b");
  EXPECT_FALSE(Conn().cached("SELECT 1"));
}

TEST(StoreConn, RewindEndsTheReadOfAStatementLeftMidResult) {
  fs::path db = tree() / "rewind.db";
  auto reader = open_write(db);
  auto writer = open_write(db);
  ASSERT_OK(reader);
  ASSERT_OK(writer);
  ASSERT_TRUE(writer->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
  auto count = [&] {
    auto n = reader->query_int("SELECT count(*) FROM t");
    return n && *n ? **n : -1;
  };
  for (bool rewound : {false, true}) {
    SCOPED_TRACE(rewound);
    auto st = reader->cached("SELECT x FROM t");
    ASSERT_OK(st);
    {
      Rewind rewind(rewound ? *st : nullptr);
      auto row = (*st)->step();
      ASSERT_TRUE(row && *row);  // one row taken, more left
    }
    std::int64_t before = count();
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));
    // A statement left mid-result keeps the reader on its old snapshot.
    EXPECT_EQ(count(), rewound ? before + 1 : before);
    (*st)->reset();
  }
}

TEST(StoreConn, NamedPutsThePathFirst) { EXPECT_EQ(named("rel/x.db", "boom"), "rel/x.db: boom"); }

}  // namespace
}  // namespace jiv::store_conn

namespace jiv::store_conn {
namespace {

TEST(StoreConnOneStatement, OnlyBlanksCommentsAndSemicolonsMayFollow) {
  struct Case {
    const char* sql;
    bool accepted;
  } cases[] = {
      {"CREATE TABLE a (x)", true},
      {"CREATE TABLE a (x);", true},
      {"  CREATE TABLE a (x) ; ; -- note\n /* more */ ;\n", true},
      {"CREATE TABLE a (x); CREATE TABLE b (y)", false},
      {"CREATE TABLE a (x); DROP TABLE t", false},
      {"CREATE TABLE a (x); garbage", false},
      {"", false},
      {"-- only a comment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto conn = open_write(jiv::testing::tree() / "one.db");
    ASSERT_OK(conn);
    ASSERT_OK(conn->exec("DROP TABLE IF EXISTS a; DROP TABLE IF EXISTS b; CREATE TABLE IF NOT EXISTS t (z)"));
    auto st = conn->prepare_one(c.sql);
    EXPECT_EQ(st.has_value(), c.accepted);
    if (st) ASSERT_OK(st->run());
    // A refused text runs nothing, not even its first statement.
    EXPECT_EQ(*conn->query_int("SELECT count(*) FROM sqlite_master WHERE name = 'a'"),
              std::optional<std::int64_t>(c.accepted ? 1 : 0));
    EXPECT_EQ(*conn->query_int("SELECT count(*) FROM sqlite_master WHERE name = 't'"), std::optional<std::int64_t>(1));
  }
}

TEST(StoreConnOutsideSql, AttachAndPragmaAreDeniedAndDefensiveIsOnWhileGuarded) {
  fs::path other = tree() / "other.db";
  auto c = open_write(tree() / "guarded.db");
  ASSERT_OK(c);
  auto defensive = [&] {
    int on = -1;
    sqlite3_db_config(c->raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
    return on;
  };
  {
    OutsideSqlGuard guard(*c);
    EXPECT_EQ(defensive(), 1);
    for (std::string sql :
         {"ATTACH '" + other.string() + "' AS o", std::string("DETACH main"), std::string("PRAGMA journal_mode=DELETE"),
          std::string("PRAGMA writable_schema=ON"), std::string("CREATE TABLE x AS SELECT * FROM pragma_table_list")}) {
      SCOPED_TRACE(sql);
      auto r = c->exec(sql);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code & 0xff, SQLITE_AUTH) << r.error().text;
    }
    EXPECT_FALSE(fs::exists(other));
    // Ordinary schema statements, virtual tables included, still work.
    EXPECT_OK(c->exec("CREATE TABLE plain (a, b)"));
    EXPECT_OK(c->exec("CREATE VIRTUAL TABLE docs USING fts5(body)"));
    EXPECT_OK(c->exec("INSERT INTO docs (body) VALUES ('hello world')"));
    EXPECT_OK(c->exec("CREATE VIRTUAL TABLE old_docs USING fts4(body)"));
    EXPECT_OK(c->exec("CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1)"));
  }
  EXPECT_EQ(defensive(), 0);
  EXPECT_EQ(pragma_text(*c, "PRAGMA journal_mode"), "wal");
}

// The header is what tells a reader that nothing was committed since it last
// looked: it must move with every commit from any connection, and stay put
// while only reads happen.
TEST(WalIndexView, MovesWithEveryCommitAndOnlyThen) {
  fs::path db = tree() / "wal" / "s.db";
  auto writer = open_write(db);
  ASSERT_OK(writer);
  ASSERT_OK(writer->exec("CREATE TABLE t (x)"));
  auto reader = open_write(db);
  ASSERT_OK(reader);
  ASSERT_OK(reader->query_int("SELECT count(*) FROM t"));
  auto view = WalIndexView::of(*reader);
  ASSERT_TRUE(view);
  auto before = view->header();
  ASSERT_TRUE(before);
  ASSERT_OK(reader->query_int("SELECT count(*) FROM t"));
  ASSERT_OK(writer->query_int("SELECT count(*) FROM t"));
  EXPECT_EQ(view->header(), before);
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(writer->exec("INSERT INTO t VALUES (1)"));
    auto after = view->header();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before) << i;
    before = after;
  }
}

// A write connection counts the automatic checkpoints its commits start, and
// checkpoints exactly when SQLite's own hook would: beside a store opened
// straight through SQLite, the same commits leave the database file the same
// size after each step. A limit set again hands the hook back to SQLite.
TEST(StoreConn, AutomaticCheckpointsAreCountedAndRunAsSQLitesOwnWould) {
  fs::path counted_db = tree() / "ckpt" / "counted.db";
  fs::path plain_db = tree() / "ckpt" / "plain.db";
  auto counted = open_write(counted_db);
  ASSERT_OK(counted);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(plain_db.c_str(), &raw), SQLITE_OK);
  Conn plain(raw, plain_db);
  ASSERT_OK(plain.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"));
  EXPECT_FALSE(plain.auto_checkpoints());  // not opened by this door: not counted
  auto size_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  };
  struct Step {
    const char* what;
    const char* sql;
    std::optional<std::uint64_t> count;
  };
  // A page is 4096 bytes: five million bytes are more than the 1000 frames of the default limit.
  const Step steps[] = {
      {"a table", "CREATE TABLE t (x)", 0},
      {"a small commit", "INSERT INTO t VALUES (1)", 0},
      {"a commit past the limit", "INSERT INTO t VALUES (zeroblob(5000000))", 1},
      {"a small commit again", "INSERT INTO t VALUES (2)", 1},
      {"a commit past the limit again", "UPDATE t SET x=zeroblob(5000001) WHERE x=1", 2},
      {"the limit set again", "PRAGMA wal_autocheckpoint=5", std::nullopt},
      {"a commit past the new limit", "INSERT INTO t VALUES (zeroblob(40000))", std::nullopt},
      {"a small commit under the new limit", "INSERT INTO t VALUES (3)", std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_OK(counted->exec(s.sql));
    ASSERT_OK(plain.exec(s.sql));
    EXPECT_EQ(counted->auto_checkpoints(), s.count);
    EXPECT_EQ(size_of(counted_db), size_of(plain_db));
  }
  EXPECT_GT(size_of(counted_db), 5000000);
}

TEST(WalIndexView, NoneOutsideWalMode) {
  fs::path db = tree() / "rollback" / "s.db";
  fs::create_directories(db.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  Conn c(raw, db);
  ASSERT_OK(c.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  ASSERT_OK(c.query_int("SELECT count(*) FROM t"));
  EXPECT_FALSE(WalIndexView::of(c));
}

// A log synced ahead of the first commit leaves the store working as before; a
// store outside WAL mode (whose rollback journal is closed between
// transactions) and an empty handle have nothing to sync.
TEST(StoreConn, SyncingTheLogAheadOfACommit) {
  fs::path db = tree() / "sync-ahead" / "s.db";
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE t (x)"));
  }
  auto c = open_write(db);
  ASSERT_OK(c);
  ASSERT_OK(c->query_int("SELECT count(*) FROM t"));
  EXPECT_OK(c->sync_wal());
  ASSERT_OK(c->exec("INSERT INTO t VALUES (1)"));
  EXPECT_OK(c->sync_wal());
  EXPECT_EQ(c->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(1));

  fs::path rollback = tree() / "sync-ahead" / "rollback.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(rollback.c_str(), &raw), SQLITE_OK);
  Conn r(raw, rollback);
  ASSERT_OK(r.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  EXPECT_OK(r.sync_wal());
  EXPECT_FALSE(fs::exists(rollback.native() + "-wal"));
  EXPECT_OK(Conn().sync_wal());
}

// A kept connection is the same handle handed out again, only for the same file,
// only when it was dropped outside a transaction, and it closes with the scope.
TEST(KeepOpenScope, HandsBackOneHandlePerFileAndClosesWithTheScope) {
  fs::path db = tree() / "keep" / "graph.db";
  sqlite3* first = nullptr;
  {
    KeepOpen keep;
    {
      auto c = open_write(db);
      ASSERT_OK(c);
      ASSERT_OK(c->exec("CREATE TABLE t (x)"));
      first = c->raw();
    }
    EXPECT_EQ(KeepOpen::kept(), 1u);
    {
      KeepOpen inner;  // nested: the outer scope still owns what is kept
      auto again = open_write(db);
      ASSERT_OK(again);
      EXPECT_EQ(again->raw(), first);
      EXPECT_EQ(KeepOpen::kept(), 0u);
      ASSERT_OK(again->exec("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(KeepOpen::kept(), 1u);
    {
      // Dropped mid-transaction: closed (rolled back), never handed out again.
      auto c = open_write(db);
      ASSERT_OK(c);
      ASSERT_OK(c->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));
    }
    EXPECT_EQ(KeepOpen::kept(), 0u);
    {
      auto c = open_write(db);
      ASSERT_OK(c);
      EXPECT_EQ(c->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(1));
    }
    // The path now names another file (the store was removed and is made
    // anew): the kept handle is closed, not used for it.
    fs::remove(db);
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE u (y)"));
    EXPECT_EQ(c->query_int("SELECT count(*) FROM sqlite_master WHERE name = 't'").value(),
              std::optional<std::int64_t>(0));
  }
  EXPECT_EQ(KeepOpen::kept(), 0u);
  // Outside a scope a dropped connection closes: the last close leaves its
  // small WAL for the next opener and checkpoints nothing.
  const auto size_before = fs::file_size(db);
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("INSERT INTO u VALUES (1)"));
  }
  EXPECT_EQ(KeepOpen::kept(), 0u);
  EXPECT_TRUE(fs::exists(fs::path(db.native() + "-wal")));
  EXPECT_EQ(fs::file_size(db), size_before);
}

// take_idle lends the scope's kept handle to a reader: only for the same file,
// only inside a scope, never opening one, and the handle goes back when dropped.
TEST(KeepOpenScope, TakeIdleLendsOnlyTheKeptHandleOfTheSameFile) {
  fs::path db = tree() / "lend" / "graph.db";
  fs::path other = tree() / "lend" / "other.db";
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
    ASSERT_OK(open_write(other));
  }
  EXPECT_FALSE(KeepOpen::take_idle(db).has_value());  // no scope: nothing kept, nothing opened
  KeepOpen keep;
  EXPECT_FALSE(KeepOpen::take_idle(db).has_value());  // a scope with nothing kept yet
  sqlite3* first = nullptr;
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    first = c->raw();
  }
  ASSERT_EQ(KeepOpen::kept(), 1u);
  EXPECT_FALSE(KeepOpen::take_idle(other).has_value());
  EXPECT_EQ(KeepOpen::kept(), 1u);
  {
    auto lent = KeepOpen::take_idle(db);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(lent->raw(), first);
    EXPECT_EQ(KeepOpen::kept(), 0u);
    EXPECT_EQ(lent->query_int("SELECT x FROM t").value(), std::optional<std::int64_t>(7));
  }
  EXPECT_EQ(KeepOpen::kept(), 1u);  // back in the scope
  // The path names another file now: the kept handle is closed, not lent for it.
  fs::remove(db);
  fs::copy_file(other, db);
  EXPECT_FALSE(KeepOpen::take_idle(db).has_value());
  EXPECT_EQ(KeepOpen::kept(), 0u);
}

// A child forked inside a scope never uses or closes its parent's kept handles: it
// opens its own, and the parent's handle goes on working after the child ends.
TEST(KeepOpenScope, AForkedChildOpensItsOwnHandles) {
  fs::path db = tree() / "forked" / "graph.db";
  KeepOpen keep;
  sqlite3* parent = nullptr;
  {
    auto c = open_write(db);
    ASSERT_OK(c);
    ASSERT_OK(c->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
    parent = c->raw();
  }
  ASSERT_EQ(KeepOpen::kept(), 1u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      KeepOpen child_scope;
      auto c = open_write(db);
      if (!c || c->raw() == parent || !c->exec("INSERT INTO t VALUES (2)")) code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto c = open_write(db);
  ASSERT_OK(c);
  EXPECT_EQ(c->raw(), parent);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(2));
}

// ---- the WAL a closing process leaves ----

// Runs `body` in a forked child, which then exits with the code `body`
// answers, having closed what it opened. Answers the child's exit code, or 128
// + the signal that ended it.
template <class F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that commits `rows` rows, one commit each; 0 when every commit took.
int write_rows(const fs::path& db, int rows, bool killed = false) {
  return in_child([&] {
    auto c = open_write(db);
    if (!c || !c->exec("CREATE TABLE IF NOT EXISTS t (x)")) return 1;
    for (int i = 0; i < rows; ++i)
      if (!c->run("INSERT INTO t VALUES (?1)", i)) return 2;
    // Killed with the connection open: nothing of it closes.
    if (killed) ::kill(::getpid(), SIGKILL);
    return 0;
  });
}

// The rows another process reads through a connection of its own (at most 120).
int rows_seen_by_another_process(const fs::path& db) {
  return in_child([&] {
    auto c = open_read(db);
    if (!c) return 125;
    auto n = c->query_int("SELECT count(*) FROM t");
    return n && *n ? static_cast<int>(std::min<std::int64_t>(**n, 120)) : 126;
  });
}

// A commit reported done survives its writer however the writer ends, and
// every other process reads it, though the writer's close no longer writes its
// WAL into the store.
TEST(StoreWal, CommittedRowsSurviveTheirWriterHoweverItEnds) {
  struct Case {
    const char* what;
    bool killed;
  };
  const Case cases[] = {{"the writer closes its connection and exits", false},
                        {"the writer is killed with its connection open", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = tree() / ("survive" + std::to_string(n++)) / "events.db";
    ASSERT_EQ(write_rows(db, 3, c.killed), c.killed ? 128 + SIGKILL : 0);
    EXPECT_EQ(rows_seen_by_another_process(db), 3);
    // A later writer goes on from every row, and so does a reader after it.
    ASSERT_EQ(write_rows(db, 2), 0);
    EXPECT_EQ(rows_seen_by_another_process(db), 5);
    auto here = open_read(db);
    ASSERT_OK(here);
    EXPECT_EQ(here->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(5));
  }
}

// A reader that stays open while writers come and go sees each write, whether
// it opened on a WAL another process left or on none.
TEST(StoreWal, AReaderOpenAcrossWritersSeesEveryWrite) {
  const fs::path db = tree() / "open-reader" / "events.db";
  ASSERT_EQ(write_rows(db, 1), 0);
  auto reader = open_read(db);
  ASSERT_OK(reader);
  EXPECT_EQ(reader->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(1));
  for (int expected : {3, 5}) {
    ASSERT_EQ(write_rows(db, 2), 0);
    EXPECT_EQ(reader->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(expected));
    EXPECT_EQ(rows_seen_by_another_process(db), expected);
  }
}

// The store's last connection leaves a small WAL as it is, for the next
// process to write on without making it again; one past the limit it
// checkpoints into the store and removes, so no opener rebuilds the index of
// a long one. A reader closing last cannot checkpoint: the next writer's
// close does. Readers alone, each the store's only connection, read every
// row the WAL holds and leave it and the store as they found them.
TEST(StoreWal, TheLastCloseLeavesASmallWalAndCheckpointsALongOne) {
  struct Case {
    const char* what;
    const char* sql;  // committed by a child that then closes
    bool reader_closes_last;
    bool wal_left;             // after that child
    bool wal_left_after_next;  // after a small commit by the next writer
  };
  const Case cases[] = {
      {"a small commit", "INSERT INTO t VALUES (1)", false, true, true},
      {"a small commit, a reader closing last", "INSERT INTO t VALUES (1)", true, true, true},
      {"a commit past the limit", "INSERT INTO t VALUES (zeroblob(700000))", false, false, true},
      {"a commit past the limit, a reader closing last", "INSERT INTO t VALUES (zeroblob(700000))", true, true,
       false},
  };
  static_assert(700000 > kLeftWalBytes);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path db = tree() / ("left" + std::to_string(n++)) / "events.db";
    const fs::path wal(db.native() + "-wal");
    ASSERT_EQ(write_rows(db, 1), 0);
    const auto size_before = fs::file_size(db);
    ASSERT_EQ(in_child([&] {
                auto w = open_write(db);
                if (!w) return 1;
                // Open until the writer has closed, the reader closes last.
                std::optional<Conn> r;
                if (c.reader_closes_last) {
                  auto opened = open_read(db);
                  if (!opened) return 2;
                  r.emplace(std::move(*opened));
                }
                if (!w->exec(c.sql)) return 3;
                { Conn closing = std::move(*w); }
                return 0;
              }),
              0);
    EXPECT_EQ(fs::exists(wal), c.wal_left);
    if (c.wal_left && !c.reader_closes_last) {
      EXPECT_EQ(fs::file_size(db), size_before);  // nothing checkpointed into it
      EXPECT_LE(static_cast<std::int64_t>(fs::file_size(wal)), kLeftWalBytes);
    }
    // The sizes of the store and its WAL (a reader opens an empty one where none is).
    const auto sizes = [&] {
      std::error_code ec;
      const auto wal_size = fs::file_size(wal, ec);
      return std::make_pair(fs::file_size(db), ec ? 0 : wal_size);
    };
    const auto left = sizes();
    for (int reader = 0; reader < 3; ++reader) {
      EXPECT_EQ(rows_seen_by_another_process(db), 2);
      EXPECT_EQ(sizes(), left) << reader;
    }
    ASSERT_EQ(write_rows(db, 1), 0);
    EXPECT_EQ(fs::exists(wal), c.wal_left_after_next);
    EXPECT_EQ(rows_seen_by_another_process(db), 3);
  }
}

// A store overwritten in place is refused by both doors though the WAL its
// last writer left still holds every page SQLite would read.
TEST(StoreWal, AStoreOverwrittenInPlaceIsRefusedDespiteTheWalLeftBesideIt) {
  const fs::path db = tree() / "overwritten" / "events.db";
  ASSERT_EQ(write_rows(db, 2), 0);
  ASSERT_TRUE(fs::exists(db.native() + "-wal"));
  write_file(db, std::string(8192, 'x'));
  const std::string refusal = db.string() + ": file is not a database";
  auto w = open_write(db);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, refusal);
  auto r = open_read(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, refusal);
  EXPECT_EQ(read_file(db), std::string(8192, 'x'));
}

}  // namespace
}  // namespace jiv::store_conn
