#include "store/store_conn/kept_conn.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::store_conn {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// A store with one row, its WAL still holding the commit (the connection is
// open, so nothing has checkpointed it yet).
Conn store_with_a_row(const fs::path& db) {
  auto c = open_write(db);
  EXPECT_OK(c);
  EXPECT_OK(c->exec("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);"));
  return std::move(*c);
}

FileStamp stamp(const fs::path& db, Proof proof) {
  auto s = stamp_file(db, proof);
  EXPECT_TRUE(s.has_value()) << db;
  return s.value_or(FileStamp{});
}

fs::path wal_of(const fs::path& db) { return fs::path(db.native() + "-wal"); }

// Gives `kept` a new connection to `db`, stamped as `proof` stamps it.
void keep_new(KeptConns& kept, const fs::path& db, Proof proof) {
  Conn c = store_with_a_row(db);
  kept.give_back(std::move(c), stamp(db, proof));
}

TEST(KeptConns, HandsTheSameConnectionBackOnlyForItsPathWhileThePathNamesItsFile) {
  fs::path db = tree() / "kept" / "a.db";
  fs::path other = tree() / "kept" / "b.db";
  KeptConns kept;
  Conn c = store_with_a_row(db);
  sqlite3* handle = c.raw();
  kept.give_back(std::move(c), stamp(db, Proof::SameFile));
  ASSERT_EQ(kept.size(), 1u);

  EXPECT_FALSE(kept.take(other).has_value());
  EXPECT_EQ(kept.size(), 1u) << "a connection kept for another path stays";
  auto again = kept.take(db);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->conn.raw(), handle);
  EXPECT_EQ(kept.size(), 0u) << "a taken connection is no longer in the set";
  EXPECT_FALSE(kept.take(db).has_value()) << "never handed out twice";

  // Inside a transaction it is not kept: its next holder would inherit the transaction.
  ASSERT_OK(again->conn.exec("BEGIN IMMEDIATE"));
  kept.give_back(std::move(again->conn), again->file);
  EXPECT_EQ(kept.size(), 0u);

  // The path names another file now (removed and made anew): a fresh open, not the old handle.
  keep_new(kept, db, Proof::SameFile);
  ASSERT_EQ(kept.size(), 1u);
  fs::remove(db);
  fs::remove(wal_of(db));
  fs::remove(fs::path(db.native() + "-shm"));
  Conn fresh = store_with_a_row(db);
  EXPECT_FALSE(kept.take(db).has_value());
  EXPECT_EQ(kept.size(), 0u) << "the stale connection is closed, not kept";

  // A full set lets the one kept longest go.
  kept.give_back(std::move(fresh), stamp(db, Proof::SameFile));
  keep_new(kept, other, Proof::SameFile);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept.take(db).has_value());
  EXPECT_TRUE(kept.take(other).has_value());
}

// A store touched in place (its time or size moved, as a rewrite or a cut does):
// the same file still, so a SameFile set serves it; an Untouched set refuses it and
// closes it without writing its WAL back, so the WAL is still there afterwards.
TEST(KeptConns, AnUntouchedSetRefusesAStoreChangedInPlaceAndClosesItWithoutACheckpoint) {
  struct Case {
    Proof proof;
    bool served;
  };
  for (const Case& k : {Case{Proof::SameFile, true}, Case{Proof::Untouched, false}}) {
    SCOPED_TRACE(k.proof == Proof::SameFile ? "same file" : "untouched");
    fs::path db = tree() / (k.proof == Proof::SameFile ? "same" : "untouched") / "s.db";
    KeptConns kept(k.proof);
    keep_new(kept, db, k.proof);
    ASSERT_GT(fs::file_size(wal_of(db)), 0u);

    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
    auto taken = kept.take(db);
    EXPECT_EQ(taken.has_value(), k.served);
    EXPECT_EQ(kept.size(), 0u);
    if (!k.served) {
      ASSERT_TRUE(fs::exists(wal_of(db))) << "the refused connection checkpointed on its close";
      EXPECT_GT(fs::file_size(wal_of(db)), 0u);
    }
  }
}

// Many threads share one set and one connection: whoever takes it holds it alone
// until it goes back, so no two threads ever hold (and use) it at once.
TEST(KeptConns, ASecondThreadNeverReceivesTheConnectionAnotherThreadHolds) {
  fs::path db = tree() / "threads" / "t.db";
  KeptConns kept;
  keep_new(kept, db, Proof::SameFile);
  const FileStamp file = stamp(db, Proof::SameFile);
  std::mutex mu;
  std::set<sqlite3*> held;
  std::atomic<int> twice{0};
  std::atomic<int> takes{0};
  std::atomic<int> failed_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        auto k = kept.take(db, file);
        if (!k) {
          std::this_thread::yield();
          continue;
        }
        ++takes;
        sqlite3* h = k->conn.raw();
        {
          std::lock_guard<std::mutex> g(mu);
          if (!held.insert(h).second) ++twice;
        }
        auto n = k->conn.query_int("SELECT count(*) FROM t");
        if (!n || *n != std::optional<std::int64_t>(1)) ++failed_reads;
        {
          std::lock_guard<std::mutex> g(mu);
          held.erase(h);
        }
        kept.give_back(std::move(k->conn), k->file);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(failed_reads.load(), 0);
  EXPECT_GT(takes.load(), 0);
  EXPECT_EQ(kept.size(), 1u) << "the one connection is back, and no copy of it";
}

// Another store put at the path, as a relocation or a restore would leave it.
void replace_store(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(db.native() + suffix));
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "CREATE TABLE u (y)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(h);
}

// A connection goes back to the thread's KeepOpen scope as one to the file it
// was opened on, so one held while its store was replaced is not served for the
// new store; and one a set closes as stale is closed for good, not handed on to
// the scope.
TEST(KeptConns, AConnectionOpenedBeforeItsStoreWasReplacedIsNeverServedForTheNewOne) {
  fs::path db = tree() / "replaced" / "r.db";
  KeepOpen scope;
  {
    Conn c = store_with_a_row(db);
    replace_store(db);
  }
  ASSERT_EQ(KeepOpen::kept(), 1u);
  // (Handles are told apart by what they read: a closed one's address may be reused.)
  auto fresh = open_write(db);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->query_int("SELECT count(*) FROM sqlite_master WHERE name = 'u'").value(),
            std::optional<std::int64_t>(1))
      << "the old store's connection was served for the new store";

  KeptConns kept;
  FileStamp file = stamp(db, Proof::SameFile);
  kept.give_back(std::move(*fresh), file);
  replace_store(db);
  EXPECT_FALSE(kept.take(db).has_value());
  EXPECT_EQ(KeepOpen::kept(), 0u) << "the stale connection went on to the scope";
}

// A forked child finds nothing kept and closes nothing of its parent's: the
// parent's connection and the WAL it has not checkpointed are still there after.
TEST(KeptConns, AForkedChildNeitherTakesNorClosesItsParentsConnection) {
  fs::path db = tree() / "fork" / "f.db";
  KeptConns kept;
  Conn c = store_with_a_row(db);
  sqlite3* handle = c.raw();
  kept.give_back(std::move(c), stamp(db, Proof::SameFile));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = kept.take(db).has_value() ? 1 : 0;
    kept.clear();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was handed its parent's connection";
  EXPECT_GT(fs::file_size(wal_of(db)), 0u) << "the child checkpointed the parent's store";
  auto again = kept.take(db);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->conn.raw(), handle);
  EXPECT_EQ(again->conn.query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(1));
}

}  // namespace
}  // namespace jiv::store_conn
