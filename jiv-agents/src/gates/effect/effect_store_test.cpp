/*
 * Checks the approvals store on real files under a test tree: its place, modes and tables when
 * new, what survives a reopen, how the outbox drains and what a failed open reports. The helpers
 * query the database directly, so a test sees the stored rows themselves. The helper outbox puts
 * rows in and left lists the seq numbers that remain, which tells moved rows from kept ones.
 */
#include "gates/effect/effect_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"

namespace jiv::effect_gate {
namespace {

namespace fs = std::filesystem;

// Masks off the file type, leaving the permission bits to compare with 0700 or 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> tables(store_conn::Conn& conn) {
  std::vector<std::string> out;
  // SQLite adds sqlite_sequence itself for the AUTOINCREMENT column of outbox, so it is left out
  // of the list.
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
  EXPECT_TRUE(st);
  while (st && *st->step()) out.push_back(st->col_text(0));
  return out;
}

std::string event(const std::string& id) {
  return R"({"ts":"2025-06-02T10:00:00Z","type":"approval_requested","source":"approvals","data":{"event_id":")" + id +
         R"("}})";
}

// The event_id column is built from seq (9 gives "e9") to satisfy its UNIQUE rule and is separate
// from the event_id inside the payload. A failed ASSERT leaves this helper only, not the test that
// called it.
void outbox(store_conn::Conn& conn, std::int64_t seq, const std::string& payload) {
  ASSERT_TRUE(conn.run("INSERT INTO outbox (seq, event_id, payload) VALUES (?, ?, ?)", seq, "e" + std::to_string(seq),
                       payload));
}

std::vector<std::int64_t> left(store_conn::Conn& conn) {
  std::vector<std::int64_t> out;
  auto st = conn.prepare("SELECT seq FROM outbox ORDER BY seq");
  while (st && *st->step()) out.push_back(st->col_int(0));
  return out;
}

TEST(ApprovalsStore, AFreshStoreInAMissingDirectoryIsPrivateWithItsFourTables) {
  const fs::path state = testing::tree() / "state";
  testing::EnvScope root("JIV_STATE_DIR", state.string());
  const auto path = default_db_path(testing::tree());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, state / "db" / "approvals.db");
  auto conn = open_db(*path);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(tables(*conn), (std::vector<std::string>{"attempts", "decisions", "outbox", "requests"}));
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(mode_of(state / "db"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
}

TEST(ApprovalsStore, AnExistingStoreKeepsItsRowsAndTables) {
  const fs::path db = testing::tree() / "db" / "approvals.db";
  {
    auto conn = open_db(db);
    ASSERT_TRUE(conn);
    // The table an earlier build kept every call in stays, unread.
    ASSERT_TRUE(conn->exec("CREATE TABLE effect_requests (id INTEGER PRIMARY KEY, tool TEXT)"));
    ASSERT_TRUE(conn->run("INSERT INTO effect_requests (tool) VALUES ('Bash')"));
    outbox(*conn, 1, "{}");
  }
  // The first connection has gone out of scope, so what is read from here on comes from the file.
  auto again = open_db(db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->query_text("SELECT tool FROM effect_requests").value(), "Bash");
  EXPECT_EQ(left(*again), (std::vector<std::int64_t>{1}));
}

TEST(ApprovalsStore, TheDrainMovesTheOutboxInOrderAndKeepsWhatItCannotMove) {
  const fs::path db = testing::tree() / "db" / "approvals.db";
  const fs::path journal = testing::tree() / "events.jsonl";
  auto conn = open_db(db);
  ASSERT_TRUE(conn);
  // Row 9 goes in before row 3, so only sorting by seq can put a, b, c into the journal in that
  // order.
  outbox(*conn, 9, event("c"));
  outbox(*conn, 3, event("a"));
  outbox(*conn, 4, "not json");
  outbox(*conn, 5, event("b"));

  drain(*conn, db, std::nullopt);
  EXPECT_EQ(left(*conn), (std::vector<std::int64_t>{3, 4, 5, 9})) << "no journal keeps the outbox";

  // A journal that cannot be appended to (a file where its directory would be) keeps every row.
  testing::write_file(testing::tree() / "not-a-dir", "x");
  drain(*conn, db, testing::tree() / "not-a-dir" / "events.jsonl");
  EXPECT_EQ(left(*conn), (std::vector<std::int64_t>{3, 4, 5, 9}));

  // Rows 3, 5 and 9 are appended and deleted; row 4 does not parse and is passed over.
  drain(*conn, db, journal);
  EXPECT_EQ(left(*conn), (std::vector<std::int64_t>{4})) << "the bad payload stays, the rows after it move";
  const std::string text = event_store::journal_text(journal, {"approval_requested"});
  const auto a = text.find(R"("event_id":"a")"), b = text.find(R"("event_id":"b")"), c = text.find(R"("event_id":"c")");
  // A missing text gives npos, the largest value, so without this check a missing c would satisfy
  // b < c. A missing a or b makes one of the comparisons below fail by itself.
  ASSERT_NE(c, std::string::npos) << text;
  EXPECT_LT(a, b) << text;
  EXPECT_LT(b, c) << text;
}

TEST(ApprovalsStore, AStoreThatCannotBeOpenedIsItsErrorText) {
  const fs::path blocker = testing::tree() / "file";
  testing::write_file(blocker, "x");
  // The parent path runs through a regular file, so making the directories fails before the
  // database is opened, and the error text begins with the directory.
  auto conn = open_db(blocker / "db" / "approvals.db");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().starts_with((blocker / "db").string())) << conn.error();
}

}  // namespace
}  // namespace jiv::effect_gate
