/*
 * Runs the event store against real SQLite files and journals placed under tree(). Old or damaged
 * stores are prepared with plain SQL through raw_exec, then opened with open_store, which must
 * create, upgrade, mend or refuse them. The resulting file is the state the steps share, so inner
 * blocks close one connection before the next step opens the store again. Later tests build on an
 * opened store to check coverage reports, and at the end they follow what happens to an event
 * whose store cannot take it.
 */
#include "journal/event_store/schema.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/lost_rows.h"

namespace jiv::event_store {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Runs SQL on a connection of its own, so none of open_store's set-up touches the database first.
// SQLite creates a missing file but not a missing directory, which is why callers make the parent
// first. A failed ASSERT here leaves only this helper: the calling test is marked failed but
// carries on.
void raw_exec(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(h);
}

TEST(StorePath, JournalsMapToTheirStores) {
  fs::path state = tree() / "home/.jiv";
  fs::create_directories(state);
  fs::create_directories(tree() / "proj");
  struct Case {
    fs::path journal;
    fs::path store;
  };
  // A rotated journal shares the live journal's store: events.jsonl.3 loses ".3" and maps to
  // events.db. The suffix must be a dot followed by digits only, so "events.jsonl." and
  // "events.jsonl.3a" count as ordinary names and keep their full text before .db.
  for (const Case& k : std::vector<Case>{
           {state / "events.jsonl", state / "db/events.db"},
           {state / "questions.jsonl", state / "db/questions.db"},
           {tree() / "proj/events.jsonl", tree() / "proj/events.db"},
           {tree() / "proj/events.jsonl.3", tree() / "proj/events.db"},
           {tree() / "proj/notes.jsonl", tree() / "proj/notes.db"},
           {tree() / "proj/log.txt", tree() / "proj/log.txt.db"},
           {tree() / "proj/events.jsonl.", tree() / "proj/events.jsonl..db"},
           {tree() / "proj/events.jsonl.3a", tree() / "proj/events.jsonl.3a.db"},
       }) {
    SCOPED_TRACE(k.journal);
    auto s = try_store_path(k.journal);
    ASSERT_OK(s);
    EXPECT_EQ(*s, k.store);
  }
  // Neither path has a file name to build a store name from. Without the refusal, an empty path
  // would yield a store relative to whatever directory the process runs in.
  for (const char* bad : {"", "/"}) {
    auto s = try_store_path(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              std::string("empty or name-less journal path \"") + bad + "\": refusing to derive a cwd-relative store");
  }
}

// The variable names the agents directory, and its parent is the root whose journals are routed
// into db. With elsewhere/agents set, elsewhere/events.jsonl therefore goes to
// elsewhere/db/events.db and not to a file beside it.
TEST(StorePath, AgentsHomeDecidesTheRoutingRoot) {
  fs::path other = tree() / "elsewhere";
  fs::create_directories(other / "agents");
  setenv("JIV_AGENTS_HOME", (other / "agents").c_str(), 1);
  auto s = try_store_path(other / "events.jsonl");
  ASSERT_OK(s);
  EXPECT_EQ(*s, other / "db/events.db");
}

// Round 0 creates the store and round 1 reopens it. The epoch saved in round 0 must come back
// unchanged, because a later stamp would claim that coverage began later than it did.
TEST(OpenStore, CreatesTheSchemaOnceAndKeepsTheEpoch) {
  fs::path db = tree() / "s/events.db";
  std::int64_t epoch = 0;
  for (int round = 0; round < 2; ++round) {
    auto c = open_store(db);
    ASSERT_OK(c);
    EXPECT_EQ(c->query_int("PRAGMA user_version")->value_or(0), 2);
    EXPECT_EQ(c->query_text("SELECT value FROM events_meta WHERE key = 'schema_version'")->value_or(""), "2");
    EXPECT_TRUE(events_table_has_event_id(*c));
    // The indexes SQLite makes for UNIQUE and PRIMARY KEY columns are named sqlite_autoindex_...,
    // so the pattern leaves them out and 8 counts only the indexes created by name. Adding or
    // removing an events_ index changes this number.
    EXPECT_EQ(
        c->query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'events_%'")->value_or(0),
        8);
    EXPECT_EQ(c->query_int("SELECT count(*) FROM sqlite_master WHERE name IN ('event_observation_state', "
                           "'event_observation_pending', 'ingest_cursor')")
                  ->value_or(0),
              3);
    // meta_ms answers 0 for a missing or unreadable value, so a result above 0 shows that the
    // stamp exists and parses.
    std::int64_t e = meta_ms(*c, "coverage_complete_since_ms");
    EXPECT_GT(e, 0);
    if (round == 0) epoch = e;
    EXPECT_EQ(e, epoch);
    EXPECT_FALSE(*has_recovery_history(*c));
  }
}

TEST(OpenStore, GivesAStoreWithoutTheAttestationIndexesThemOnItsNextOpen) {
  fs::path db = tree() / "s/events.db";
  // Counts an index only if its stored SQL also holds the partial WHERE clause; a full index under
  // the same name would not count. The doubled quotes are SQL escapes for single quotes inside the
  // LIKE text.
  auto indexes = [](store_conn::Conn& c) {
    return c
        .query_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('events_attestation_head', "
                   "'events_attestation_branch') AND sql LIKE '%WHERE type = ''review_attestation''%'")
        ->value_or(0);
  };
  {
    auto c = open_store(db);
    ASSERT_OK(c);
    EXPECT_EQ(indexes(*c), 2);
    EXPECT_TRUE(is_current_store(*c));
  }
  // Dropping the indexes leaves user_version at 2, so the version number alone cannot tell
  // open_store that something is missing.
  raw_exec(db, "DROP INDEX events_attestation_head; DROP INDEX events_attestation_branch;");
  {
    auto c = open_store(db);
    ASSERT_OK(c);
    EXPECT_EQ(indexes(*c), 2);
    EXPECT_TRUE(is_current_store(*c));
  }
  // With just one of the two gone, the surviving index must neither hide the missing one nor make
  // its creation fail.
  raw_exec(db, "DROP INDEX events_attestation_branch;");
  auto c = open_store(db);
  ASSERT_OK(c);
  EXPECT_EQ(indexes(*c), 2);
  // The branch index reads the line through json_valid: the stored lines of
  // other types never reach it, and no line makes an insert fail on it.
  EXPECT_OK(c->exec("INSERT INTO events (event_id, row_hash, ts_ms, type, source, line) VALUES ('a', x'01', 0, "
                    "'review_attestation', 's', 'not json')"));
  // SQLite rejects a statement whose INDEXED BY index cannot serve it, so getting a count at all
  // shows that the type condition matches the partial index. For the line 'not json', json_valid
  // is 0 and the CASE has no ELSE, so the expression is NULL and the row is counted.
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events INDEXED BY events_attestation_branch WHERE type = "
                         "'review_attestation' AND " + std::string(kAttestationBranchSql) + " IS NULL")
                ->value_or(0),
            1);
}

// Version 1 has no seq or event_id, so the migration has to supply both. Rows are numbered by
// ts_ms, then by row_hash: aa and bb share time 5 and sort by hash, while 01 comes last because
// its time is 9, although its hash is the smallest. Each event_id is "legacy:" plus the hash in
// hex.
TEST(OpenStore, MigratesAVersionOneStoreInTimeAndHashOrder) {
  fs::path db = tree() / "v1/events.db";
  fs::create_directories(db.parent_path());
  raw_exec(db,
           "CREATE TABLE events (row_hash BLOB PRIMARY KEY, ts_ms INTEGER, type TEXT, source TEXT, scope TEXT, "
           "reject_reason TEXT, line TEXT);"
           "INSERT INTO events VALUES (x'bb', 5, 't', 's', NULL, NULL, '{\"data\":{\"session_id\":\"s\"}}');"
           "INSERT INTO events VALUES (x'aa', 5, 't', 's', 'a', NULL, 'l2');"
           "INSERT INTO events VALUES (x'01', 9, 't', 's', NULL, 'bad', 'l3');"
           "PRAGMA user_version=1;");
  auto c = open_store(db);
  ASSERT_OK(c);
  auto st = c->prepare("SELECT event_id, scope, reject_reason, session_id, caused_by FROM events ORDER BY seq");
  ASSERT_TRUE(st);
  std::vector<std::string> ids;
  while (*st->step()) ids.push_back(st->col_text(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy:aa", "legacy:bb", "legacy:01"}));
  // The old table had no session_id column; the value is taken from the JSON in the row's line.
  // The lines 'l2' and 'l3' are not JSON, and their rows are carried over all the same.
  EXPECT_EQ(c->query_text("SELECT session_id FROM events WHERE event_id = 'legacy:bb'")->value_or(""), "s");
  EXPECT_EQ(c->query_text("SELECT reject_reason FROM events WHERE event_id = 'legacy:01'")->value_or(""), "bad");
  EXPECT_EQ(c->query_int("PRAGMA user_version")->value_or(0), 2);
}

// The NULL type is what stops the migration, since a version 2 row needs a type. No user_version
// is set here, so the store reads as version 0 and is still taken for one to migrate.
TEST(OpenStore, MigrationWithAnUnreadableRowLeavesTheStoreAsItWas) {
  fs::path db = tree() / "v1bad/events.db";
  fs::create_directories(db.parent_path());
  raw_exec(db,
           "CREATE TABLE events (row_hash BLOB PRIMARY KEY, ts_ms INTEGER, type TEXT, source TEXT, scope TEXT, "
           "reject_reason TEXT, line TEXT);"
           "INSERT INTO events VALUES (x'bb', 5, NULL, 's', NULL, NULL, 'l');");
  auto c = open_store(db);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind(db.string() + ": migration: ", 0), 0u) << c.error().message();
  // Looks at the file through store_conn::open_read because open_store would start the migration
  // again. The fallback of -1 keeps a query without a result from passing as the expected 0.
  auto r = store_conn::open_read(db);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->query_int("SELECT count(*) FROM sqlite_master WHERE name = 'events_v2'")->value_or(-1), 0);
  EXPECT_EQ(r->query_int("SELECT count(*) FROM events")->value_or(-1), 1);
  EXPECT_EQ(r->query_int("PRAGMA user_version")->value_or(-1), 0);
}

// The table already claims version 2 and has event_id but lacks caused_by, so the column has to be
// looked for by itself and not inferred from the version.
TEST(OpenStore, AddsAMissingCausedByColumn) {
  fs::path db = tree() / "old/events.db";
  fs::create_directories(db.parent_path());
  raw_exec(db,
           "CREATE TABLE events (seq INTEGER PRIMARY KEY, event_id TEXT UNIQUE NOT NULL, row_hash BLOB UNIQUE NOT "
           "NULL, ts_ms INTEGER NOT NULL, type TEXT NOT NULL, source TEXT NOT NULL, scope TEXT, retention_class TEXT "
           "NOT NULL DEFAULT 'durable', session_id TEXT, node_id TEXT, pr_number INTEGER, head_sha TEXT, repo TEXT, "
           "reject_reason TEXT, line TEXT NOT NULL);"
           "CREATE TABLE events_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
           "PRAGMA user_version=2;");
  auto c = open_store(db);
  ASSERT_OK(c);
  EXPECT_EQ(c->query_int("SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'caused_by'")->value_or(0), 1);
  // The column exists by now, so this second call has nothing to add and must still report
  // success.
  EXPECT_TRUE(migrate_caused_by(*c));
}

// The quick check on open must never call a store current while one of the
// set-up steps still has work: each case breaks one thing on a current store.
TEST(OpenStore, EveryMissingPieceIsSeenAndMendedOnTheNextOpen) {
  struct Case {
    const char* name;
    const char* breakage;
    const char* refusal;  // nullptr: the next open mends it
  };
  for (const Case& k : std::vector<Case>{
           {"coverage epoch", "DELETE FROM events_meta WHERE key = 'coverage_complete_since_ms'", nullptr},
           {"role vocabulary", "DELETE FROM events_meta WHERE key = 'role_vocabulary_v1'", nullptr},
           {"observation state", "DROP TABLE event_observation_state", nullptr},
           {"observation pending", "DROP TABLE event_observation_pending", nullptr},
           {"caused_by", "ALTER TABLE events DROP COLUMN caused_by", nullptr},
           {"older version", "PRAGMA user_version=1", nullptr},
           {"newer version", "PRAGMA user_version=3", "is newer than this build understands"},
       }) {
    SCOPED_TRACE(k.name);
    // Each case has its own database, so one breakage cannot carry over into the next case.
    fs::path db = tree() / "probe" / (std::string(k.name) + ".db");
    {
      auto c = open_store(db);
      ASSERT_OK(c);
      EXPECT_TRUE(is_current_store(*c));
    }
    raw_exec(db, k.breakage);
    {
      // Opens the store without the set-up steps, so is_current_store sees the breakage as it is.
      // Going through open_store would mend the store before the check.
      auto c = store_conn::open_write(db);
      ASSERT_TRUE(c);
      EXPECT_FALSE(is_current_store(*c));
    }
    auto c = open_store(db);
    // Only version 3 is refused, being above the supported 2. Such a store has to stay as it is,
    // so the checks for a mended store are skipped.
    if (k.refusal) {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().message().find(k.refusal), std::string::npos) << c.error().message();
      continue;
    }
    ASSERT_OK(c);
    EXPECT_TRUE(is_current_store(*c));
    EXPECT_EQ(c->query_int("PRAGMA user_version")->value_or(0), 2);
    EXPECT_GT(meta_ms(*c, "coverage_complete_since_ms"), 0);
  }
}

TEST(OpenStore, OpeningACurrentStoreWritesNothing) {
  fs::path db = tree() / "quiet/events.db";
  ASSERT_OK(open_store(db));
  // Opened after the store was created, so the creation does not count as a change. One connection
  // has to take all the readings, because data_version values from different connections cannot be
  // compared.
  auto watcher = store_conn::open_read(db);
  ASSERT_TRUE(watcher);
  // data_version moves when another connection commits to the store.
  auto before = watcher->query_int("PRAGMA data_version");
  ASSERT_TRUE(before);
  for (int i = 0; i < 3; ++i) ASSERT_OK(open_store(db));
  // The two fallbacks differ, -1 against -2, so two failed reads cannot look like an unchanged
  // version.
  EXPECT_EQ(watcher->query_int("PRAGMA data_version")->value_or(-1), before->value_or(-2));
  // A real commit from another connection must move the number; otherwise the equality above would
  // prove nothing.
  raw_exec(db, "INSERT INTO events_meta (key, value) VALUES ('probe', '1')");
  EXPECT_NE(watcher->query_int("PRAGMA data_version")->value_or(-1), before->value_or(-2));
}

// An empty string counts as absent: session_id stays unset, and an empty node_id gives way to
// node. A pull request number may be decimal text, so "42" becomes 42.
TEST(Identity, ExtractionRules) {
  auto a = extract_identity(R"({"data":{"pr":"42","session_id":"","node_id":"","node":"n1"}})");
  EXPECT_EQ(a.pr_number, 42);
  EXPECT_FALSE(a.session_id);
  EXPECT_EQ(a.node_id, "n1");
  // 3.0 is a JSON float and not an integer, so pr_number is passed over and pr supplies 7.
  auto b = extract_identity(R"({"data":{"pr_number":3.0,"pr":7}})");
  EXPECT_EQ(b.pr_number, 7);
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit column. It is dropped rather
  // than wrapped to -1, and "x" is no number either, so nothing is left.
  auto c = extract_identity(R"({"data":{"pr_number":18446744073709551615,"pr":"x"}})");
  EXPECT_FALSE(c.pr_number);
  auto d = extract_identity("not json");
  EXPECT_FALSE(d.node_id || d.pr_number || d.session_id);
}

// Types are matched by their whole name: claim_acquired_later begins like an ephemeral type but
// falls to the default, durable.
TEST(Retention, ClassesByExactName) {
  EXPECT_EQ(retention_class("claim_acquired"), "ephemeral");
  EXPECT_EQ(retention_class("guard_decision"), "telemetry");
  EXPECT_EQ(retention_class("review_coverage"), "gate");
  EXPECT_EQ(retention_class("claim_acquired_later"), "durable");
  EXPECT_TRUE(is_ephemeral_event("orphan_reap_sweep"));
  EXPECT_FALSE(is_telemetry_event("claim_acquired"));
}

// The range is not symmetric: -9223372036854775808 is the smallest value and is accepted, while
// the same digits without the sign are one above the maximum and are refused.
TEST(Meta, ParsesStrictDecimals) {
  EXPECT_EQ(parse_i64("+12"), 12);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parse_i64("9223372036854775808"));
  EXPECT_FALSE(parse_i64("12a"));
  EXPECT_FALSE(parse_i64("-"));
  EXPECT_FALSE(parse_i64(" 1"));
  auto c = open_store(tree() / "m/events.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(stamp_meta(*c, "k", 5));
  ASSERT_TRUE(stamp_meta(*c, "k", 6));
  EXPECT_EQ(meta_ms(*c, "k"), 6);
  // Written with plain SQL because stamp_meta takes only integers. A malformed value and a missing
  // key both read as 0, so a caller of meta_ms cannot tell them apart.
  ASSERT_TRUE(c->run("INSERT INTO events_meta (key, value) VALUES ('bad', '12x')"));
  EXPECT_EQ(meta_ms(*c, "bad"), 0);
  EXPECT_EQ(meta_ms(*c, "missing"), 0);
}

// The hash covers the first line without its newline. An empty file counts as having an empty
// first line and gets a hash, while a missing file gives no value at all.
TEST(HeadHash, FirstLineWithinTheReadLimit) {
  write_file(tree() / "j1", "first\nsecond\n");
  EXPECT_EQ(read_head_hash(tree() / "j1"), sha256("first"));
  write_file(tree() / "j2", "");
  EXPECT_EQ(read_head_hash(tree() / "j2"), sha256(""));
  // A first line longer than a page, and one that ends exactly at the page's end.
  write_file(tree() / "j4", std::string(5000, 'b') + "\nsecond\n");
  EXPECT_EQ(read_head_hash(tree() / "j4"), sha256(std::string(5000, 'b')));
  // With no newline in the file, its end closes the line. In the next case the newline is the
  // first byte after 4096, so it lies beyond the first page and must still be left out of the
  // hash.
  write_file(tree() / "j5", std::string(4096, 'c'));
  EXPECT_EQ(read_head_hash(tree() / "j5"), sha256(std::string(4096, 'c')));
  write_file(tree() / "j6", std::string(4096, 'd') + "\n");
  EXPECT_EQ(read_head_hash(tree() / "j6"), sha256(std::string(4096, 'd')));
  // The line is longer than the limit of 262144 bytes (256 KiB), so only that prefix is hashed.
  // Two longer lines that agree up to there get the same hash.
  write_file(tree() / "j3", std::string(300000, 'a') + "\n");
  EXPECT_EQ(read_head_hash(tree() / "j3"), sha256(std::string(262144, 'a')));
  EXPECT_FALSE(read_head_hash(tree() / "missing"));
}

// ---- coverage and stamps ----

TEST(Coverage, MissingStoreAndMissingEpoch) {
  fs::path j = tree() / "c/events.jsonl";
  auto none = coverage(j, 5, {"x"});
  EXPECT_EQ(none.status, "unreadable");
  EXPECT_EQ(none.detail, "store " + (tree() / "c/events.db").string() + " does not exist");
  EXPECT_EQ(none.since_ms, 5);
  EXPECT_FALSE(none.complete_since_ms || none.first_ts_ms);
  {
    auto c = open_store(tree() / "c/events.db");
    ASSERT_TRUE(c);
  }
  // A trailing letter, a sign without digits and a number beyond 64 bits: none parses as a time,
  // and each is reported like a store with no stamp. open_store has to run first, since the UPDATE
  // needs an existing epoch row to change.
  for (const char* bad : {"12x", "-", "99999999999999999999"}) {
    auto c = open_store(tree() / "c/events.db");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->run("UPDATE events_meta SET value = ?1 WHERE key = 'coverage_complete_since_ms'", bad));
    auto rep = coverage(j, std::nullopt, {"x"});
    EXPECT_EQ(rep.status, "unknown") << bad;
    EXPECT_EQ(rep.detail, "store predates the coverage epoch (no stamp)");
    EXPECT_FALSE(rep.complete_since_ms);
  }
}

TEST(Coverage, FloorsAndFirstLastTimes) {
  fs::path j = tree() / "c/events.jsonl";
  {
    auto c = open_store(tree() / "c/events.db");
    ASSERT_TRUE(c);
    // Replaces the epoch taken from the clock with a fixed one, so the expected floors below can
    // be written as exact numbers.
    ASSERT_TRUE(c->run("UPDATE events_meta SET value = '1000000000000' WHERE key = 'coverage_complete_since_ms'"));
    for (auto [id, ts, type, reject] :
         std::vector<std::tuple<const char*, int, const char*, const char*>>{{"a", 10, "claim_acquired", nullptr},
                                                                             {"b", 20, "claim_acquired", nullptr},
                                                                             {"c", 5, "claim_acquired", "refused"},
                                                                             {"d", 30, "other", nullptr}}) {
      RowInput row;
      row.event_id = id;
      // Fills the hash with the id's letter to keep it unique. The insert ignores a duplicate and
      // reports 0 rows instead of an error, so rows sharing a hash would vanish without failing
      // the assertion below.
      row.row_hash = std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(id[0]));
      row.ts_ms = ts;
      row.type = type;
      row.source = "test";
      row.line = "{}";
      if (reject) row.reject_reason = reject;
      ASSERT_TRUE(insert_v2_row(*c, RowTable::events, row));
    }
  }
  auto eph = coverage(j, std::nullopt, {"claim_acquired"});
  EXPECT_EQ(eph.status, "partial");
  EXPECT_EQ(eph.complete_since_ms, 1000000000000);  // no prune yet: the epoch itself
  // The refused row "c" has time 5 but does not count, so the first time is 10. Row "d" at 30 is
  // of another type and does not move the last time here.
  EXPECT_EQ(eph.first_ts_ms, 10);
  EXPECT_EQ(eph.last_ts_ms, 20);
  EXPECT_FALSE(eph.detail);
  // The floor itself is included: asking from exactly 1000000000000 is complete, one millisecond
  // earlier is only partial.
  EXPECT_EQ(coverage(j, 1000000000000, {"claim_acquired"}).status, "complete");
  EXPECT_EQ(coverage(j, 999999999999, {"claim_acquired"}).status, "partial");
  {
    auto c = open_store(tree() / "c/events.db");
    // A prune removes rows older than its class's window, so the floor becomes the prune time
    // minus that window. Ephemeral: 2419200000 ms is 28 days, leaving the epoch + 50. Telemetry:
    // 86400000 ms is one day, leaving the epoch + 70.
    ASSERT_TRUE(stamp_meta(*c, "last_prune_ms", 1000000000000 + 2419200000 + 50));
    ASSERT_TRUE(stamp_meta(*c, "telemetry_pruned_ms", 1000000000000 + 86400000 + 70));
  }
  // Across several types the latest floor wins, since the answer is complete only from the time at
  // which both classes are: the larger of + 50 and + 70.
  auto both = coverage(j, std::nullopt, {"claim_acquired", "guard_decision"});
  EXPECT_EQ(both.complete_since_ms, 1000000000000 + 70);
  EXPECT_EQ(coverage(j, std::nullopt, {"claim_acquired"}).complete_since_ms, 1000000000000 + 50);
  EXPECT_EQ(coverage(j, std::nullopt, {"control_plane_tick"}).complete_since_ms, 1000000000000);
  // An empty type list covers the rows of every type and stays at the epoch despite the prune
  // stamps. Row "d" now sets the last time to 30, while the refused row at 5 is still left out.
  auto all = coverage(j, std::nullopt, {});
  EXPECT_EQ(all.complete_since_ms, 1000000000000);
  EXPECT_EQ(all.first_ts_ms, 10);
  EXPECT_EQ(all.last_ts_ms, 30);
}

// open_store has already recorded the schema version, so both calls meet an existing row and must
// update it instead of failing on the key.
TEST(Stamp, TwiceLeavesOneRow) {
  auto c = open_store(tree() / "st/events.db");
  ASSERT_TRUE(c);
  ASSERT_TRUE(stamp_v2(*c));
  ASSERT_TRUE(stamp_v2(*c));
  EXPECT_EQ(c->query_int("SELECT count(*) FROM events_meta WHERE key = 'schema_version' AND value = '2'")->value_or(0),
            1);
}

TEST(OpenRead, RefusesANewerStore) {
  fs::path db = tree() / "r/events.db";
  fs::create_directories(db.parent_path());
  // The database holds no tables, only a version number, so the refusal has to come from the
  // version check before any table is read.
  raw_exec(db, "PRAGMA user_version=7;");
  auto c = open_read(db);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().message(),
      "events store schema v7 is newer than this build understands (v2); upgrade jiv before touching " + db.string());
  auto missing = open_read(tree() / "r/none.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind((tree() / "r/none.db").string() + ": ", 0), 0u);
}

// ---- lost rows and corrupt stores ----

TEST(LostRows, CorruptionIsRecognisedByItsTexts) {
  // Corruption is told from the message text, with or without a path in front. A locked store must
  // not match: that state passes and the append can be tried again, whereas corruption leads to a
  // refused write.
  EXPECT_TRUE(corrupt_image("/x/events.db: database disk image is malformed"));
  EXPECT_TRUE(corrupt_image("x: file is not a database"));
  EXPECT_TRUE(corrupt_image("malformed database schema (t)"));
  EXPECT_FALSE(corrupt_image("/x/events.db: database is locked"));
}

TEST(LostRows, QuestionJournalPlacementAndStableIds) {
  // A store inside .jiv/db sends its questions one level up, next to the journals of .jiv; another
  // store uses its own directory. A bare file name has no directory, so "." stands in for it.
  EXPECT_EQ(question_journal_for(tree() / "home/.jiv/db/events.db"), tree() / "home/.jiv/questions.jsonl");
  EXPECT_EQ(question_journal_for(tree() / "proj/events.db"), tree() / "proj/questions.jsonl");
  EXPECT_EQ(question_journal_for("events.db"), fs::path("./questions.jsonl"));
  fs::path db = tree() / "proj/events.db";
  // A store that does not exist: the id is the digest of the path alone.
  EXPECT_EQ(store_question_id(db), "q-store-" + hex(sha256(db.string())));
  // From here on the file exists but is no database, which also changes its question id: the
  // digest no longer rests on the path alone.
  write_file(db, "x");
  std::string a = refuse_corrupt_store(db, "boom");
  std::string b = refuse_corrupt_store(db, "boom");
  EXPECT_EQ(a, "boom; write refused; attention: " + (tree() / "proj/questions.jsonl").string());
  EXPECT_EQ(a, b);
  // The question store is sound, so the items are rows of it, not plain lines.
  EXPECT_FALSE(fs::exists(tree() / "proj/questions.jsonl"));
  std::string text = journal_text(tree() / "proj/questions.jsonl", {"operator_question"});
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = json_text::parse(text.substr(0, nl));
  // Takes the second line without its final newline. For "ab\ncd\n" the size is 6 and nl is 2, so
  // 6 - 2 - 2 = 2 characters are taken: "cd".
  auto second = json_text::parse(text.substr(nl + 1, text.size() - nl - 2));
  ASSERT_TRUE(first && second);
  // Only data is compared, so repeated refusals of one store must carry the same question, while
  // the other envelope fields are free to differ.
  EXPECT_EQ((*first)["data"], (*second)["data"]);
  EXPECT_NE(store_question_id(db), "q-store-" + hex(sha256(db.string())));
  EXPECT_NE(text.find(store_question_id(db)), std::string::npos);
  // Checked on the raw text because parsing would hide the order of keys: question_id comes first
  // in data, and an empty blocks list closes it.
  EXPECT_NE(text.find(R"("data":{"question_id":")"), std::string::npos);
  EXPECT_NE(text.find(R"("blocks":[]})"), std::string::npos);
}

TEST(LostRows, UnwritableFilesAreReportedNotRaised) {
  fs::path db = tree() / "u/events.db";
  // Directories where the journal and its store should be: neither road can take the item.
  fs::create_directories(tree() / "u/questions.jsonl");
  fs::create_directories(tree() / "u/questions.db");
  std::string r = refuse_corrupt_store(db, "boom");
  // Only the beginning is compared, since the text after "failed: " is the underlying error and
  // may vary by system.
  EXPECT_EQ(r.rfind("boom; write refused; attention " + (tree() / "u/questions.jsonl").string() + " failed: ", 0), 0u)
      << r;
  fs::create_directories(tree() / "u/events.db.lost.jsonl");
  ::testing::internal::CaptureStderr();
  // The last resort has no file left to write to, so the loss goes to stderr as exactly one line,
  // and the call returns normally instead of throwing.
  report_lost_row(db, "x", "err");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("event store: lost \"x\" row and could not record it in " + db.string() + ".lost.jsonl: ", 0), 0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace jiv::event_store
