/*
 * Drives the exchange of backlog rows between two local SQLite databases, a and b, and a fake
 * primary server. A write on a replica lands in its tables and in backlog_outbox; flush_with sends
 * that queue to the primary, which records the batch in backlog_changes, and sync_with brings
 * logged batches into the other replica and moves its backlog_share_cursor. Most tests start from
 * seed_both, because a flush to a primary that was not seeded is refused. The outcome of a failed
 * flush is the central rule: a verdict on the rows reverts the local write, while any other
 * failure tested here keeps it queued for a resend.
 */
#include "graph/share/backlog_share_sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "fakes/share_primary.h"
#include "graph/store/graph_db.h"
#include "graph/store/share_access.h"

namespace jiv::backlog_share {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Rows = std::vector<std::string>;

const StoreAccess& store() { return graph_store::share_access(); }

// One machine's graph.db, written through a connection that captures its
// writes as the machine's own backlog does while sharing is on.
struct Replica {
  fs::path anchor;

  explicit Replica(const fs::path& root) : anchor(root / "db/graph.json") {}

  // A failed ASSERT_ leaves only this method, not the test that called it, so the test's own
  // checks have to notice a write that did not happen.
  void write(const std::string& sql) const {
    auto c = backlog::open(anchor);
    ASSERT_OK(c);
    // Capture has to be in place before the statement runs, since the tests count on each write
    // also showing up in backlog_outbox.
    ASSERT_OK(attach(*c));
    ASSERT_OK(c->exec(sql));
  }
  // Opens a fresh read connection per call, so it sees only committed data. Each row becomes one
  // string with its columns joined by a bar, such as "n1|one|idea". SQL NULL prints as the word
  // NULL and cannot be told from a text of that spelling.
  Rows rows(const std::string& sql) const {
    auto c = store_conn::open_read(backlog::database_path(anchor));
    EXPECT_TRUE(c);
    Rows out;
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    while (*st->step()) {
      std::string line;
      for (int i = 0; i < st->columns(); ++i) line += (i ? "|" : "") + (st->is_null(i) ? "NULL" : st->col_text(i));
      out.push_back(line);
    }
    return out;
  }
  // COUNT(*) yields one row even for an empty table, so taking element 0 needs no check.
  int64_t outbox() const { return std::stoll(rows("SELECT COUNT(*) FROM backlog_outbox")[0]); }
  std::string meta(const std::string& key) const {
    Rows r = rows("SELECT value FROM graph_meta WHERE key = '" + key + "'");
    return r.empty() ? "<none>" : r[0];
  }
};

// Gives the primary's cells the same bar-joined form as Replica::rows, so that results from both
// sides can be compared with a plain ==.
Rows joined(const std::vector<std::vector<std::string>>& rows) {
  Rows out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i];
    out.push_back(line);
  }
  return out;
}

// The statement ends in a semicolon so that several can be strung together in one script. The slug
// repeats the id, and neither id nor title is escaped, so a quote in them would break the SQL.
std::string node(const std::string& id, int ordinal, const std::string& title) {
  return "INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('" + id + "', " +
         std::to_string(ordinal) + ", '" + id + "', '" + title + "', 'idea', 'p2');";
}

// The ORDER BY matters: results are compared position by position, and the stores may hold the
// rows in different physical order.
const char* kNodes = "SELECT id, title, status FROM nodes ORDER BY id";

// gtest builds a new fixture for each test, so fault settings on the fake primary do not carry
// over from one test to the next. The two replicas sit in separate directories and meet only
// through the primary.
class BacklogShareSync : public ::testing::Test {
 protected:
  // Parsing waits for SetUp because ASSERT_ returns from its function, which a constructor does
  // not allow.
  void SetUp() override {
    auto r = store_remote::Remote::parse(primary.url());
    ASSERT_TRUE(r);
    remote = *r;
  }

  // Seeds the primary from a (holding n1 and n2) and gives b its first sync.
  void seed_both() {
    // The rows go in before the seed because the seed copies what a holds at that moment.
    // Afterwards the primary has n1 and n2 but an empty change log, so both cursors start at 0 and
    // later tests can count log entries from zero.
    a.write(node("n1", 1, "one") + node("n2", 2, "two"));
    ASSERT_OK(seed_with(store(), remote, a.anchor));
    auto first = sync_with(store(), remote, b.anchor);
    ASSERT_OK(first);
    ASSERT_TRUE(first->snapshot);
  }

  Rows primary_nodes() const { return joined(primary.rows(kNodes)); }

  fakes::SharePrimary primary{testing::tree() / "primary.db"};
  store_remote::Remote remote;
  Replica a{testing::tree() / "a"}, b{testing::tree() / "b"};
};

// Follows a backlog from a to the primary and on to b. The cursor stays 0 throughout because a
// seed copies tables and adds no entry to the change log.
TEST_F(BacklogShareSync, SeedCopiesTheBacklogAndAFirstSyncTakesItWhole) {
  a.write(node("n1", 1, "one") + node("n2", 2, "two"));
  // Without something queued here, the later check for an empty outbox would prove nothing about
  // the seed.
  ASSERT_GT(a.outbox(), 0);
  auto seeded = seed_with(store(), remote, a.anchor);
  ASSERT_OK(seeded);
  EXPECT_EQ((*seeded)["primary"], primary.url());
  EXPECT_EQ((*seeded)["rows"]["nodes"], 2);
  EXPECT_EQ((*seeded)["cursor"], 0);
  EXPECT_TRUE(primary.seeded());
  EXPECT_EQ(primary_nodes(), (Rows{"n1|one|idea", "n2|two|idea"}));
  // What the copy carried is not sent again; the cursor stands at the head.
  EXPECT_EQ(a.outbox(), 0);
  EXPECT_EQ(a.meta("backlog_share_cursor"), "0");
  // The name is found in sqlite_master through a new connection, so the guard is stored in the
  // database file and outlives the connection that made it.
  EXPECT_FALSE(a.rows("SELECT name FROM sqlite_master WHERE name = 'jiv_share_guard_nodes_i'").empty());

  // This row exists only on b. It is gone once b equals a below, so a first sync replaces the
  // local backlog instead of merging it, which is why a copy of the old database is left beside
  // it.
  b.write(node("local", 9, "only here"));
  auto first = sync_with(store(), remote, b.anchor);
  ASSERT_OK(first);
  EXPECT_TRUE(first->shared);
  EXPECT_TRUE(first->snapshot);
  // A lower bound, covering n1 and n2; the count is not tied to the nodes table alone.
  EXPECT_GE(first->applied, 2u);
  EXPECT_EQ(first->cursor, 0);
  EXPECT_EQ(b.rows(kNodes), a.rows(kNodes));
  EXPECT_EQ(b.meta("backlog_share_cursor"), "0");
  // The file name is matched by its prefix only, so the directory is searched, and |= keeps a hit
  // whatever entries follow.
  bool snapshot = false;
  for (const auto& e : fs::directory_iterator(testing::tree() / "b/db"))
    snapshot |= e.path().filename().string().starts_with("graph.pre-share-");
  EXPECT_TRUE(snapshot);

  // A seed deletes each table on the primary before filling it, so a second one is refused even
  // from a replica that already matches the primary.
  auto again = seed_with(store(), remote, b.anchor);
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message(),
      "the primary " + primary.url() + " already holds a seeded backlog; run `jiv agents claim backlog sync` instead");
}

// Shows that snapshot takes its content from the connection and its destination from the anchor.
// The same open connection succeeds with its own anchor and fails with one whose directory does
// not exist.
TEST_F(BacklogShareSync, ThePreShareSnapshotIsAWholeCopyOrANamedFailure) {
  a.write(node("n1", 1, "one"));
  auto conn = replica(store(), a.anchor);
  ASSERT_OK(conn);
  auto snap = snapshot(*conn, a.anchor);
  ASSERT_OK(snap);
  EXPECT_EQ(snap->parent_path(), backlog::database_path(a.anchor).parent_path());
  EXPECT_TRUE(snap->filename().string().starts_with("graph.pre-share-"));
  // Opening the copy as a database of its own shows that it can be read without the original.
  auto c = store_conn::open_read(*snap);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_text("SELECT title FROM nodes"), std::optional<std::string>("one"));
  // A place where no file can be made: the failure names the snapshot and SQLite's reason.
  fs::path nowhere = testing::tree() / "no/such/dir/graph.json";
  auto failed = snapshot(*conn, nowhere);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("backup " + (testing::tree() / "no/such/dir").string()))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("unable to open database file"), std::string::npos);
}

// Each replica edits a row the other leaves alone, so both batches are accepted although b never
// saw a's change before sending. Conflicts are judged by row, not by how far a replica has read
// the log.
TEST_F(BacklogShareSync, ConcurrentWritesOnTwoReplicasConvergeAfterSync) {
  seed_both();
  a.write("UPDATE nodes SET title = 'one by a' WHERE id = 'n1';");
  // The node comes before its comment, so the row that node_id refers to exists when the comment
  // is inserted.
  b.write("UPDATE nodes SET title = 'two by b' WHERE id = 'n2';" + node("n3", 3, "three") +
          "INSERT INTO comments (node_id, seq, body) VALUES ('n3', 0, 'hello');");
  auto sent_a = flush_with(store(), remote, a.anchor);
  ASSERT_OK(sent_a);
  EXPECT_GT(*sent_a, 0u);
  auto sent_b = flush_with(store(), remote, b.anchor);
  ASSERT_OK(sent_b);
  EXPECT_GT(*sent_b, 0u);
  EXPECT_EQ(a.outbox(), 0);
  EXPECT_EQ(b.outbox(), 0);
  // Both flushes come before both syncs. Had a synced before b's flush, it would have missed n3
  // and the new title of n2.
  ASSERT_OK(sync_with(store(), remote, a.anchor));
  ASSERT_OK(sync_with(store(), remote, b.anchor));
  Rows want = {"n1|one by a|idea", "n2|two by b|idea", "n3|three|idea"};
  EXPECT_EQ(a.rows(kNodes), want);
  EXPECT_EQ(b.rows(kNodes), want);
  EXPECT_EQ(primary_nodes(), want);
  const char* comments = "SELECT node_id, seq, body FROM comments";
  EXPECT_EQ(a.rows(comments), (Rows{"n3|0|hello"}));
  EXPECT_EQ(b.rows(comments), a.rows(comments));

  // A delete of a node and its comment replays children first, on both sides.
  b.write("DELETE FROM comments WHERE node_id = 'n3'; DELETE FROM nodes WHERE id = 'n3';");
  ASSERT_OK(flush_with(store(), remote, b.anchor));
  auto log = primary.change_log();
  ASSERT_FALSE(log.empty());
  // The last log entry is b's delete batch. Its ops text is a JSON array in which "op" is the kind
  // of change, "d" for a delete, and "t" is the table.
  Json ops = Json::parse(log.back().ops);
  std::vector<std::string> order;
  for (const auto& c : ops) order.push_back(c["op"].get<std::string>() + " " + c["t"].get<std::string>());
  // Gives the index of the first match, or order.size() when there is none, so a missing comments
  // delete cannot satisfy the less-than check below.
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(at("d comments"), at("d nodes"));
  auto caught = sync_with(store(), remote, a.anchor);
  ASSERT_OK(caught);
  // a already holds a cursor, so it reads only the log entries after it and takes no whole copy.
  EXPECT_FALSE(caught->snapshot);
  EXPECT_EQ(caught->cursor, log.back().seq);
  EXPECT_EQ(a.rows(kNodes), (Rows{"n1|one by a|idea", "n2|two by b|idea"}));
  EXPECT_TRUE(a.rows(comments).empty());
  EXPECT_EQ(a.meta("backlog_share_cursor"), std::to_string(log.back().seq));
}

// Both edits start from the title 'one'. Once a's batch is in, the row no longer matches what b
// read, so b's batch is refused and b's row, outbox and sending mark are all cleaned up in the
// same call.
TEST_F(BacklogShareSync, ALostRaceIsRefusedAndTheLoserTakesThePrimarysRowBack) {
  seed_both();
  a.write("UPDATE nodes SET title = 'a wins' WHERE id = 'n1';");
  b.write("UPDATE nodes SET title = 'b loses' WHERE id = 'n1';");
  ASSERT_OK(flush_with(store(), remote, a.anchor));
  auto lost = flush_with(store(), remote, b.anchor);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with("backlog write refused by the shared primary: "));
  EXPECT_NE(lost.error().message().find(" The nodes row changed on the primary after this machine read it. This "
                                        "machine took the primary's rows back; retry the write."),
            std::string::npos)
      << lost.error().message();
  // The verdict is recognised from the message text alone, so the wording of the refusal and this
  // check must change together.
  EXPECT_TRUE(rejected_by_primary(lost.error().message()));
  EXPECT_EQ(b.outbox(), 0);
  EXPECT_EQ(b.meta("backlog_share_sending"), "<none>");
  EXPECT_EQ(b.rows("SELECT title FROM nodes WHERE id = 'n1'"), (Rows{"a wins"}));
  // The single entry is a's batch; a refused batch leaves no trace in the log.
  EXPECT_EQ(primary.change_log().size(), 1u);
}

// Runs one sequence against five faults in which the primary never judges the rows: queue an
// update, flush into the fault, lift it, flush again. Unlike a lost race, the local title, the
// outbox and the sending mark must all survive the first flush.
TEST_F(BacklogShareSync, ARefusalWithoutAVerdictOnTheRowsKeepsEveryLocalWrite) {
  struct Case {
    const char* name;
    std::function<void(fakes::SharePrimary&)> on, off;
    const char* says;
  } cases[] = {
      {"unreachable", [](auto& p) { p.unreachable(); }, [](auto& p) { p.serve(); }, "is unreachable"},
      {"server error", [](auto& p) { p.server_error(503); }, [](auto& p) { p.serve(); }, "HTTP 503"},
      {"auth", [](auto& p) { p.refuse_auth(); }, [](auto& p) { p.serve(); }, "HTTP 401"},
      {"locked", [](auto& p) { p.hold_write_lock(); }, [](auto& p) { p.release_write_lock(); }, "database is locked"},
      {"unseeded", [](auto& p) { p.unseed(); },
       [](auto& p) {
         // A backlog_seed table holding a row is what makes the primary count as seeded, so
         // putting it back by hand ends the fault without copying the tables again.
         p.server().exec("CREATE TABLE backlog_seed (at INTEGER NOT NULL); INSERT INTO backlog_seed VALUES (0);");
       },
       "run `jiv agents claim backlog seed` on one machine first."},
  };
  seed_both();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string title = std::string("kept ") + c.name;
    a.write("UPDATE nodes SET title = '" + title + "' WHERE id = 'n1';");
    // Both counts are taken after the local write and before the fault. The log grows by one with
    // each finished case, so only a comparison with the value at this point is meaningful.
    int64_t queued = a.outbox();
    size_t logged = primary.change_log().size();
    c.on(primary);
    auto refused = flush_with(store(), remote, a.anchor);
    // The fault is lifted before the assertions, and the later reads and the resend need a primary
    // that answers.
    c.off(primary);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(c.says), std::string::npos) << refused.error().message();
    // A true answer here would mean that the local rows were reverted, which is the one thing
    // these faults must not cause.
    EXPECT_FALSE(rejected_by_primary(refused.error().message()));
    // Nothing reverted, nothing dropped, the batch marked for its resend.
    EXPECT_EQ(a.rows("SELECT title FROM nodes WHERE id = 'n1'"), (Rows{title}));
    EXPECT_EQ(a.outbox(), queued);
    EXPECT_NE(a.meta("backlog_share_sending"), "<none>");
    EXPECT_EQ(primary.change_log().size(), logged);
    // Once the primary answers again the same batch lands.
    auto sent = flush_with(store(), remote, a.anchor);
    ASSERT_OK(sent);
    EXPECT_EQ(a.outbox(), 0);
    EXPECT_EQ(a.meta("backlog_share_sending"), "<none>");
    EXPECT_EQ(joined(primary.rows("SELECT title FROM nodes WHERE id = 'n1'")), (Rows{title}));
    ++n;
  }
  // Counts the cases that ran to their end, so a case added to the table has to raise this number.
  EXPECT_EQ(n, 5);
}

// The primary commits the batch but its reply is lost, so a sees a failure while the log already
// has the entry. The resend has to be recognised as the same batch: judged as a new one, its old
// title 'two' would no longer match 'landed' and it would look like a lost race.
TEST_F(BacklogShareSync, ABatchThatLandedUnseenIsSettledOnItsResend) {
  seed_both();
  a.write("UPDATE nodes SET title = 'landed' WHERE id = 'n2';");
  primary.lose_next_reply();
  auto first = flush_with(store(), remote, a.anchor);
  ASSERT_FALSE(first);
  EXPECT_GT(a.outbox(), 0);
  ASSERT_EQ(primary.change_log().size(), 1u);
  auto again = flush_with(store(), remote, a.anchor);
  ASSERT_OK(again);
  // The resend still reports changes as sent although it adds no second log entry.
  EXPECT_GT(*again, 0u);
  EXPECT_EQ(a.outbox(), 0);
  EXPECT_EQ(primary.change_log().size(), 1u);
  EXPECT_EQ(a.rows("SELECT title FROM nodes WHERE id = 'n2'"), (Rows{"landed"}));
}

// backlog_share_sending holds the outbox id up to which a started batch reaches. Neither "abc",
// which is no number, nor "0", which lies below the queued ids, names a row still waiting, so the
// flush must ignore the mark and send the whole queue. The title goes from x to x! in the first
// round and to x!! in the second.
TEST_F(BacklogShareSync, TheSendingKeyBoundsTheBatchOnlyWhileItsRowsRemain) {
  seed_both();
  a.write("UPDATE nodes SET title = 'x' WHERE id = 'n1';");
  for (const char* key : {"abc", "0"}) {
    SCOPED_TRACE(key);
    a.write(std::string("INSERT OR REPLACE INTO graph_meta (key, value) VALUES ('backlog_share_sending', '") + key +
            "');");
    a.write("UPDATE nodes SET title = title || '!' WHERE id = 'n1';");
    ASSERT_OK(flush_with(store(), remote, a.anchor));
    EXPECT_EQ(a.outbox(), 0);
    EXPECT_EQ(a.meta("backlog_share_sending"), "<none>");
  }
  EXPECT_EQ(joined(primary.rows("SELECT title FROM nodes WHERE id = 'n1'")), (Rows{"x!!"}));
  // A batch that folds to nothing is settled without a word to the primary.
  a.write(node("gone", 7, "brief") + "DELETE FROM nodes WHERE id = 'gone';");
  size_t asked = primary.server().requests().size();
  auto none = flush_with(store(), remote, a.anchor);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(a.outbox(), 0);
  EXPECT_EQ(primary.server().requests().size(), asked);
}

// Calls repair directly on a refused batch that covers n1 and n2, while a later local write to n2
// is still queued. n1 takes the primary's title; n2 keeps the later one, because reverting it
// would lose a write the primary has not judged.
TEST_F(BacklogShareSync, RepairLeavesRowsThatLaterLocalWritesTouch) {
  seed_both();
  a.write(
      "UPDATE nodes SET title = 'refused one' WHERE id = 'n1'; UPDATE nodes SET title = 'refused two' WHERE id "
      "= 'n2';");
  // These edits bypass the change log, so 'primary one' can reach a only if repair reads the row
  // itself from the primary.
  primary.server().exec(
      "UPDATE nodes SET title = 'primary one' WHERE id = 'n1';"
      "UPDATE nodes SET title = 'primary two' WHERE id = 'n2';");
  // Read between the two local writes on purpose: this id is the border between the refused batch
  // and what was written after it.
  int64_t last = std::stoll(a.rows("SELECT MAX(id) FROM backlog_outbox")[0]);
  a.write("UPDATE nodes SET title = 'written after' WHERE id = 'n2';");
  auto conn = replica(store(), a.anchor);
  ASSERT_OK(conn);
  std::vector<std::pair<int64_t, std::string>> batch_rows;
  for (const auto& line : a.rows("SELECT id, change FROM backlog_outbox WHERE id <= " + std::to_string(last))) {
    // Splits at the first bar only. The id is all digits, while the change text behind it may
    // contain bars of its own.
    auto bar = line.find('|');
    batch_rows.emplace_back(std::stoll(line.substr(0, bar)), line.substr(bar + 1));
  }
  auto refused = decode_outbox(batch_rows);
  ASSERT_OK(refused);
  // The last argument tells repair how far the batch reached: outbox rows up to that id are
  // dropped, and higher ids mark rows it must leave alone.
  ASSERT_OK(repair(remote, *conn, net(std::move(*refused)), last));
  EXPECT_EQ(a.rows("SELECT title FROM nodes WHERE id IN ('n1', 'n2') ORDER BY id"),
            (Rows{"primary one", "written after"}));
  EXPECT_EQ(std::stoll(a.rows("SELECT COUNT(*) FROM backlog_outbox WHERE id <= " + std::to_string(last))[0]), 0);
  EXPECT_GT(a.outbox(), 0);
  EXPECT_TRUE(a.meta("version").starts_with("sqlite:share-repair-"));
}

// With the extra 'empty' entry the log has 451 rows, so the third page really carries 51. That
// also explains the two totals: 450 changes applied, but a cursor of 451.
TEST_F(BacklogShareSync, CatchUpAppliesTheLogInPagesAndSkipsWhatStands) {
  seed_both();
  // 450 batches: three pages of 200, 200 and 50, then one query finding nothing.
  std::string script = "BEGIN;";
  for (int i = 0; i < 450; ++i) {
    // The fields are table, columns, old values, new values and kind. An insert has no old values,
    // and the new ones must follow the order of the columns.
    Change c{"nodes", {"id", "ordinal", "slug", "title", "status", "priority"}, {}, {}, ChangeOp::Insert};
    std::string id = "p" + std::to_string(i);
    c.new_values = {SqlValue::text(id),  SqlValue::integer(100 + i), SqlValue::text(id),
                    SqlValue::text("t"), SqlValue::text("idea"),     SqlValue::text("p2")};
    std::string ops = ops_json({c});
    std::string q;
    // Doubles each single quote so that the JSON can stand inside an SQL string literal.
    for (char ch : ops) q += ch == '\'' ? std::string("''") : std::string(1, ch);
    script += "INSERT INTO backlog_changes (origin, batch, at, ops) VALUES ('x', 'b" + std::to_string(i) + "', 0, '" +
              q + "');";
  }
  // Ops that are not text count as an empty batch: the cursor moves past them.
  script += "INSERT INTO backlog_changes (origin, batch, at, ops) VALUES ('x', 'empty', 0, X'00');";
  primary.server().exec(script + "COMMIT;");
  auto conn = replica(store(), b.anchor);
  ASSERT_OK(conn);
  // Taken right before the call, so the difference below counts only the requests of catch_up
  // itself.
  size_t before = primary.server().requests().size();
  auto got = catch_up(remote, *conn, 0);
  ASSERT_OK(got);
  EXPECT_EQ(got->applied, 450u);
  EXPECT_EQ(got->cursor, 451);
  EXPECT_EQ(primary.server().requests().size() - before, 4u);
  EXPECT_EQ(b.meta("backlog_share_cursor"), "451");
  EXPECT_EQ(b.rows("SELECT COUNT(*) FROM nodes WHERE id LIKE 'p%'"), (Rows{"450"}));
  // From an earlier cursor every row already stands: nothing counts as applied.
  auto again = catch_up(remote, *conn, 0);
  ASSERT_OK(again);
  // Replaying old entries changes nothing: a row that already equals the new values is passed
  // over, so starting from a cursor that lags behind gives the same result.
  EXPECT_EQ(again->applied, 0u);
}

// graph_meta holds a replica's own state, including its cursor and sending mark, so an entry from
// the log must not write there. The refusal keeps the cursor at 0 and stores no key 'k'.
TEST_F(BacklogShareSync, CatchUpRefusesAChangeOfALocalTableAndKeepsItsCursor) {
  seed_both();
  Change c{"graph_meta", {"key", "value"}, {}, {SqlValue::text("k"), SqlValue::text("v")}, ChangeOp::Insert};
  std::string ops = ops_json({c});
  primary.server().exec("INSERT INTO backlog_changes (origin, batch, at, ops) VALUES ('x', 'evil', 0, '" + ops + "');");
  auto conn = replica(store(), b.anchor);
  ASSERT_OK(conn);
  auto got = catch_up(remote, *conn, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the change log names a local table graph_meta");
  EXPECT_EQ(b.meta("backlog_share_cursor"), "0");
  EXPECT_EQ(b.meta("k"), "<none>");
  // A primary without a change log fails the sync with its own text.
  primary.server().exec("DROP TABLE backlog_changes;");
  // b was synced before, so this sync goes to the log and not to a whole copy, and there it meets
  // the missing table.
  auto broken = sync_with(store(), remote, b.anchor);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("no such table: backlog_changes"), std::string::npos);
}

// The row statements of each transaction the primary was sent for one table.
std::vector<std::pair<int, int>> seed_transactions(const std::vector<fakes::HranaRequest>& reqs,
                                                   const std::string& table) {
  // Walks the recorded request bodies and looks only at entries of type "batch". The delete must
  // match as a whole and the insert by its beginning, since its column list follows. Batches that
  // hold neither for this table are left out, so other tables do not add empty pairs.
  std::vector<std::pair<int, int>> out;  // (deletes, inserts)
  for (const auto& r : reqs) {
    Json body = Json::parse(r.body);
    for (const auto& q : body["requests"]) {
      if (q["type"] != "batch") continue;
      int dels = 0, inss = 0;
      for (const auto& step : q["batch"]["steps"]) {
        std::string sql = step["stmt"]["sql"];
        dels += sql == "DELETE FROM \"" + table + "\"";
        inss += sql.starts_with("INSERT INTO \"" + table + "\" ");
      }
      if (dels + inss) out.emplace_back(dels, inss);
    }
  }
  return out;
}

// The delete that clears the table counts towards the limit. 450 inserts and one delete make 451
// statements, sent as 200 (one delete and 199 inserts), 200 and 51.
TEST_F(BacklogShareSync, SeedSendsATableInTransactionsOfTwoHundredRowStatements) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 450; ++i) sql += node("s" + std::to_string(i), i, "t");
  a.write(sql + "COMMIT;");
  auto seeded = seed_with(store(), remote, a.anchor);
  ASSERT_OK(seeded);
  EXPECT_EQ((*seeded)["rows"]["nodes"], 450);
  EXPECT_EQ(seed_transactions(primary.server().requests(), "nodes"),
            (std::vector<std::pair<int, int>>{{1, 199}, {0, 200}, {0, 51}}));
  // A table without rows still sends its delete.
  int empty = 0;
  // Goes through the tables the seed reports with a count of 0. Their delete matters because rows
  // already on the primary, for example from a seed that stopped halfway, would otherwise remain.
  for (const auto& [table, count] : (*seeded)["rows"].items()) {
    if (count != 0) continue;
    ++empty;
    EXPECT_EQ(seed_transactions(primary.server().requests(), table), (std::vector<std::pair<int, int>>{{1, 0}}))
        << table;
  }
  // Makes sure the loop checked at least one table.
  EXPECT_GT(empty, 0);
}

// Repair looks up each key that a change mentions. An update that keeps its key needs one query,
// an update from n1 to n9 needs two because both rows may differ, and an insert has no old key and
// needs one.
TEST_F(BacklogShareSync, RepairAsksThePrimaryOncePerRowItTouched) {
  seed_both();
  auto conn = replica(store(), a.anchor);
  ASSERT_OK(conn);
  const std::vector<std::string> cols = {"id", "ordinal", "slug", "title", "status", "priority"};
  auto image = [](const char* id, const char* title) {
    return std::vector<SqlValue>{SqlValue::text(id),    SqlValue::integer(1),   SqlValue::text(id),
                                 SqlValue::text(title), SqlValue::text("idea"), SqlValue::text("p2")};
  };
  struct Case {
    const char* name;
    Change change;
    size_t queries;
  } cases[] = {
      {"same key", Change{"nodes", cols, image("n1", "a"), image("n1", "b"), ChangeOp::Update}, 1},
      {"key changed", Change{"nodes", cols, image("n1", "a"), image("n9", "a"), ChangeOp::Update}, 2},
      {"insert", Change{"nodes", cols, {}, image("n8", "a"), ChangeOp::Insert}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = primary.server().requests().size();
    // The changes are built by hand and were never queued, so 0 is passed as the last outbox id
    // and no queued row falls under it.
    ASSERT_OK(repair(remote, *conn, {c.change}, 0));
    EXPECT_EQ(primary.server().requests().size() - before, c.queries);
  }
  // The primary holds n1 and n2 as seeded; a row it does not hold is gone locally.
  EXPECT_EQ(a.rows(kNodes), (Rows{"n1|one|idea", "n2|two|idea"}));
}

// Runs three seeds from the same replica against a claim table that can hold one row. The first
// meets a live claim, the second loses its claim midway, and the third finds a lapsed one and
// finishes. The value of at decides which it is: a time far in the future stays live, and 0 has
// lapsed.
TEST_F(BacklogShareSync, ASeedClaimKeepsASecondSeederOff) {
  a.write(node("n1", 1, "one"));
  // A live claim of another seeder: refused, nothing copied.
  primary.server().exec(
      "CREATE TABLE backlog_seed_claim (n INTEGER PRIMARY KEY CHECK (n = 1), origin TEXT NOT NULL, at INTEGER NOT "
      "NULL); INSERT INTO backlog_seed_claim VALUES (1, 'other:graph.db', 9223372036854775000);");
  auto refused = seed_with(store(), remote, a.anchor);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is being seeded by other:graph.db"), std::string::npos)
      << refused.error().message();
  // Even the table is absent, so the refusal came before the seed created anything on the primary.
  EXPECT_TRUE(primary.rows("SELECT name FROM sqlite_master WHERE name = 'nodes'").empty());
  EXPECT_FALSE(primary.seeded());

  // A claim taken over while this seed copies stops it before it marks the primary.
  primary.server().exec("UPDATE backlog_seed_claim SET at = 0;");
  int seen = 0;
  // The claim changes hands at the fourth request, which has to fall after the seed took the claim
  // and before it marks the primary. If the seed's sequence of requests changes, this number may
  // have to change with it.
  primary.server().on_request([&](const fakes::HranaRequest&) {
    if (++seen == 4) primary.server().exec("UPDATE backlog_seed_claim SET origin = 'thief:graph.db', at = 0;");
  });
  auto stopped = seed_with(store(), remote, a.anchor);
  // The hook refers to the local variable seen, while the primary is a fixture member that
  // outlives it, so the hook is removed here.
  primary.server().on_request(nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("passed to another seeder"), std::string::npos) << stopped.error().message();
  // Rows may already have been copied, but without the mark the primary does not count as seeded.
  // The next seed can start over, and since it clears the tables first, n1 ends up there once.
  EXPECT_FALSE(primary.seeded());

  // The stale claim lapses, and a new seed completes and removes it.
  auto done = seed_with(store(), remote, a.anchor);
  ASSERT_OK(done);
  EXPECT_TRUE(primary.seeded());
  EXPECT_TRUE(primary.rows("SELECT * FROM backlog_seed_claim").empty());
  EXPECT_EQ(primary_nodes(), (Rows{"n1|one|idea"}));
}

// Shows the two outcomes a writer gets. A rejection is returned as an error, because the write has
// been undone and must be retried; an unreachable primary gives success with a warning on stderr,
// because the write stands locally and waits in the outbox.
TEST_F(BacklogShareSync, TheWriteHookSyncsAfterARejectionAndKeepsWritesThePrimaryNeverSaw) {
  seed_both();
  a.write("UPDATE nodes SET title = 'first' WHERE id = 'n1';");
  ASSERT_OK(flush_with(store(), remote, a.anchor));
  b.write("UPDATE nodes SET title = 'stale' WHERE id = 'n1';");
  auto refused = publish_after_write_with(store(), remote, b.anchor);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(rejected_by_primary(refused.error().message()));
  EXPECT_EQ(b.rows("SELECT title FROM nodes WHERE id = 'n1'"), (Rows{"first"}));
  EXPECT_EQ(b.outbox(), 0);

  b.write("UPDATE nodes SET title = 'offline' WHERE id = 'n2';");
  primary.unreachable();
  ::testing::internal::CaptureStderr();
  auto kept = publish_after_write_with(store(), remote, b.anchor);
  std::string err = ::testing::internal::GetCapturedStderr();
  primary.serve();
  EXPECT_OK(kept);
  EXPECT_NE(err.find("is unreachable"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(". The write is kept and sent on the next flush.\n")) << err;
  EXPECT_GT(b.outbox(), 0);
  EXPECT_EQ(b.rows("SELECT title FROM nodes WHERE id = 'n2'"), (Rows{"offline"}));
}

// Runs without the fixture, so no primary is configured. Exit code 0 is a report, 1 a refusal and
// 2 a usage error. The extra word after seed is not a usage error: that case reaches the
// configuration check and returns 1.
TEST(BacklogShareVerb, WithoutSharingTheVerbsReportZeroesAndSeedRefuses) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"sync"}, 0, "{\"sent\":0,\"sync\":{\"shared\":false,\"snapshot\":false,\"applied\":0,\"cursor\":0}}\n", ""},
      {{"seed", "extra"},
       1,
       "",
       "claim backlog: set store.remote_url and store.share_backlog = true in the global config first\n"},
      {{}, 2, "", "usage: jiv agents claim backlog seed|sync\n"},
      {{"help"}, 2, "", "usage: jiv agents claim backlog seed|sync\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run(store(), c.words);
    std::string out = ::testing::internal::GetCapturedStdout(), err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(err.starts_with(c.err)) << err;
  }
}

}  // namespace
}  // namespace jiv::backlog_share
