/*
 * Checks that a copy carries rows still in the write-ahead log, that a held lock fails it once the
 * budget is spent, and that a missing source is named. The first two tests share a fixture that
 * writes three rows and proves the main file lacks them; the caller's optional keeps the writer
 * open until it is reset or destroyed.
 */
#include "store/store_conn/online_copy.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::store_conn {
namespace {

namespace fs = std::filesystem;
using jiv::testing::mode_of;
using jiv::testing::tree;

std::int64_t rows_of(const fs::path& db) {
  auto c = open_read(db);
  if (!c) return -1;
  auto n = c->query_int("SELECT COUNT(*) FROM t");
  // A failed open, a failed query and a missing table all give -1, which can't be mistaken for an
  // empty table's 0.
  return n && *n ? **n : -1;
}

// A store written through the door, whose last commits its writer left in the
// write-ahead log: the main file alone does not even hold the table yet.
fs::path store_with_its_rows_in_the_log(std::optional<Conn>& writer) {
  const fs::path db = tree() / "home/.jiv/db/live.db";
  auto w = open_write(db);
  EXPECT_OK(w);
  EXPECT_OK(w->exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  writer.emplace(std::move(*w));
  fs::copy_file(db, tree() / "main-file-only.db", fs::copy_options::overwrite_existing);
  EXPECT_GT(fs::file_size(db.native() + "-wal"), 0u);
  EXPECT_EQ(rows_of(tree() / "main-file-only.db"), -1) << "the fixture's rows reached the main file";
  return db;
}

TEST(OnlineCopy, ACopyHoldsWhatTheStoresLogHolds) {
  for (const bool writer_open : {true, false}) {
    SCOPED_TRACE(writer_open ? "the writer still open" : "the writer gone, its log left behind");
    // The second round needs a fresh tree: CREATE TABLE would fail on the first round's store, and
    // the mode check needs a newly created copy.
    fs::remove_all(tree() / "home");
    std::optional<Conn> writer;
    const fs::path db = store_with_its_rows_in_the_log(writer);
    if (!writer_open) {
      writer.reset();
      ASSERT_TRUE(fs::exists(db.native() + "-wal")) << "the door no longer leaves a small log";
    }
    const fs::path copy = tree() / "home/.jiv/db/copy.db";
    ASSERT_OK(copy_store_file(db, copy));
    EXPECT_EQ(rows_of(copy), 3);
    EXPECT_EQ(mode_of(copy), 0600u);
    // A copy made again replaces what the first held.
    if (writer) ASSERT_OK(writer->exec("DELETE FROM t WHERE n = 1;"));
    ASSERT_OK(copy_store_file(db, copy));
    EXPECT_EQ(rows_of(copy), writer ? 2 : 3);
  }
}

TEST(OnlineCopy, AWriterHoldingTheStorePastTheBudgetFailsTheCopy) {
  std::optional<Conn> writer;
  const fs::path db = store_with_its_rows_in_the_log(writer);
  auto dst = open_write(tree() / "dst.db");
  ASSERT_OK(dst);
  // A write transaction on the destination keeps the backup from taking it.
  auto other = open_write(tree() / "dst.db");
  ASSERT_OK(other);
  ASSERT_OK(other->exec("BEGIN IMMEDIATE; CREATE TABLE x (n);"));
  auto src = open_read(db);
  ASSERT_OK(src);
  // With no timeout a busy step returns at once and copy_into does the waiting, in 1 ms pauses
  // until 20 ms have passed. Otherwise the wait open_write set up would run inside a step, where
  // the budget isn't looked at.
  dst->set_busy_timeout(std::chrono::milliseconds(0));
  CopyPace pace;
  pace.busy_wait = std::chrono::milliseconds(1);
  pace.budget = std::chrono::milliseconds(20);
  auto copied = copy_into(*src, *dst, pace);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().busy()) << copied.error().message();
  EXPECT_EQ(copied.error().message(), "backup stayed busy past the budget");
  ASSERT_OK(other->exec("ROLLBACK;"));
  // The same two connections can copy once the lock is gone, because the failed attempt finished
  // its backup before returning.
  EXPECT_OK(copy_into(*src, *dst, pace));
}

TEST(OnlineCopy, AMissingSourceIsNamed) {
  auto copied = copy_store_file(tree() / "absent.db", tree() / "copy.db");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message().find("absent.db"), std::string::npos) << copied.error().message();
}

}  // namespace
}  // namespace jiv::store_conn
