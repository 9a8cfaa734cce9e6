/*
 * Builds v3 graph databases from SQL text, brings them to the v4 tables and checks what came
 * across. A test either calls migrate_if_needed on its own write connection, where rows and
 * settings can be read back directly, or goes through open and read_rows, which run the same step
 * on the way. The helpers share one fixed database path and count the snapshots beside it, so
 * tests that loop over cases delete that directory before each build. Refused migrations are
 * judged by the file's bytes, the message and the connection's settings afterwards.
 */
#include "graph/db/schema_v4_migrate.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_v3_fixture.h"

namespace jiv::backlog {
namespace {

namespace fs = std::filesystem;
using schema_v4_migrate::migrate_if_needed;

// The tests do not write this JSON file. Its path tells the store where to look: graph.db and
// backups sit in the same directory.
fs::path anchor() { return testing::tree() / "home/.jiv/db/graph.json"; }
fs::path db() { return testing::tree() / "home/.jiv/db/graph.db"; }
fs::path backups() { return testing::tree() / "home/.jiv/db/backups"; }

// Binary mode keeps the bytes as stored, so two results can be compared for an exact match of the
// file. A file that cannot be opened reads as an empty string.
std::string bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts files by name prefix, since the rest of a snapshot's name varies. Searching backwards
// from position 0 can only match at the start, which makes rfind a prefix test.
int snapshots() {
  int n = 0;
  std::error_code ec;
  // Iterating a directory that does not exist would throw, and tests that expect no snapshot may
  // have no backups directory at all.
  if (!fs::exists(backups(), ec)) return 0;
  for (const auto& e : fs::directory_iterator(backups()))
    if (e.path().filename().string().rfind("graph-pre-v4.db.", 0) == 0) ++n;
  return n;
}

// Three nodes with every kind of child row, a raw row, and an orphan claim
// whose node is gone (a leftover the old release tolerated).
std::string full_fill() {
  std::string s;
  // The extras mix a string member, request_origin, with an object member, origin_evidence,
  // because the migration has to treat the two differently.
  s += graph_v3::node_insert(1, "Parser rewrite", "tokenizer speedup for large files",
                             R"({"request_origin":"mail","origin_evidence":{"k":1},"labels":["x"],)"
                             R"("child_lists_present":["primary_pr","sessions","comments","related"]})");
  s += graph_v3::node_insert(2, "Flaky socket test", "reproduce under load",
                             R"({"child_lists_present":["comments","encounters","findings","related"]})");
  // The cost entry exists only inside the extras JSON, so both the node_costs row and session s-9
  // have to be derived from it.
  s += graph_v3::node_insert(
      3, "Costed node", "has costs",
      R"({"cost_sessions":[{"session_id":"s-9","cost_usd":1.5,"timestamp":"2026-01-02T00:00:00Z"}]})");
  // Several values are odd on purpose for the checks below: the `at` of session s-4 carries its
  // own double quotes, and one comment has a created_at of 'not a time', which must not stop the
  // copy. Session s-2 appears only in the claim whose node is gone.
  s += R"(
INSERT INTO nodes_raw VALUES ('ab-0099', 9, '{"id":"ab-0099","title":"raw legacy row","weird":[1,2]}');
INSERT INTO node_claims VALUES ('ab-0001', 'agent-a', 'codex', 's-1', '2026-01-03T04:05:06Z');
INSERT INTO node_claims VALUES ('ab-0404', 'agent-gone', 'claude', 's-2', '2026-01-03T04:05:06Z');
INSERT INTO node_dispatch VALUES ('ab-0002', 'execute', 'brief text', 'opus');
INSERT INTO node_provenance (node_id, source, source_session_id, source_harness) VALUES ('ab-0002', 'cli', 's-3', 'claude');
INSERT INTO supersessions (node_id, successor_id, cause, verified_at) VALUES ('ab-0003', 'ab-0002', 'dup', '2026-01-04T00:00:00Z');
INSERT INTO sessions (node_id, seq, phase, harness, session_id, started_at) VALUES ('ab-0001', 0, 'execute', 'codex', 's-1', '2026-01-03T04:05:06Z');
INSERT INTO sessions (node_id, seq, phase, harness, session_id, at) VALUES ('ab-0001', 1, 'review', 'claude', 's-4', '"2026-01-05T00:00:00Z"');
INSERT INTO comments (node_id, seq, created_at, body, source_session_id, source_harness) VALUES ('ab-0001', 0, '2026-01-03T05:00:00Z', 'first comment', 's-1', 'codex');
INSERT INTO comments (node_id, seq, created_at, body) VALUES ('ab-0002', 0, 'not a time', 'second comment');
INSERT INTO encounters (node_id, seq, ts, evidence, session_id, harness, model) VALUES ('ab-0002', 0, '2026-01-03T06:00:00Z', 'seen', 's-3', 'claude', 'sonnet');
INSERT INTO pull_requests VALUES ('ab-0001', 0, 17, 'https://example.invalid/pr/17', 'open', NULL);
INSERT INTO relations VALUES ('ab-0001', 'ab-0002', 'related', 'ab-0001', 0);
INSERT INTO relations VALUES ('ab-0002', 'ab-0001', 'related', 'ab-0002', 0);
INSERT INTO findings (finding_id, node_id, created_at, body) VALUES ('f-1', 'ab-0002', '2026-01-03T07:00:00Z', 'leak');
INSERT INTO decisions (event_id, event_type, ts, source, data) VALUES ('d-1', 'operator_decision', '2026-01-03T08:00:00Z', 'op', '{"decision_id":"d-1"}');
INSERT INTO node_decisions VALUES ('ab-0001', 'd-1', 0);
)";
  return s;
}

// Returns -1 when the query fails or yields no value. A row count cannot be negative, so the
// caller's comparison fails too instead of passing on a default of 0.
std::int64_t num(store_conn::Conn& c, const std::string& sql) {
  auto v = c.query_int(sql);
  EXPECT_TRUE(v) << sql;
  return v && *v ? **v : -1;
}

// Migrates on a connection the test holds itself, so the same connection can show the copied rows,
// the report and the restored settings.
TEST(SchemaV4Migrate, KeepsEveryRowAndRecordsTheReport) {
  ASSERT_EQ(graph_v3::build(db(), full_fill()), "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  ASSERT_OK(migrate_if_needed(*c, anchor()));
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM nodes"), 3);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM nodes_raw WHERE id = 'ab-0099'"), 1);
  // Claims, the orphan among them, are all carried into the v4 claims table.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_claims"), 2);
  auto claim = c->query_text("SELECT created_at || '|' || updated_at FROM node_claims WHERE node_id = 'ab-0001'");
  ASSERT_OK(claim);
  // The claim's creation time keeps its text, while the derived updated_at gains milliseconds:
  // 04:05:06Z becomes 04:05:06.000Z.
  EXPECT_EQ(**claim, "2026-01-03T04:05:06Z|2026-01-03T04:05:06.000Z");
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM comments"), 2);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM relations"), 2);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM encounters"), 1);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM pull_requests"), 1);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM findings"), 1);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_decisions"), 1);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM supersessions"), 1);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_costs WHERE node_id = 'ab-0003'"), 1);
  // The string provenance member moves to its column; the object stays in extras.
  auto prov = c->query_text("SELECT request_origin FROM node_provenance WHERE node_id = 'ab-0001'");
  ASSERT_OK(prov);
  EXPECT_EQ(*prov, std::optional<std::string>("mail"));
  EXPECT_EQ(num(*c, "SELECT origin_evidence IS NULL FROM node_provenance WHERE node_id = 'ab-0001'"), 1);
  auto extras = c->query_text("SELECT extras FROM nodes WHERE id = 'ab-0001'");
  ASSERT_OK(extras);
  // The text is compared as it stands, not parsed, so this also requires that the members left
  // behind keep their order once request_origin is taken out.
  EXPECT_EQ(**extras, R"({"origin_evidence":{"k":1},"labels":["x"],)"
                      R"("child_lists_present":["primary_pr","sessions","comments","related"]})");
  // One row was inserted for ab-0002 in the fill; the other is created for ab-0001 by promoting
  // its request_origin.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_provenance"), 2);
  // Entities come from every reference; the updated stamp from touched_at.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM agent_sessions WHERE id IN ('s-1','s-2','s-3','s-4','s-9')"), 5);
  // opus is named only by the dispatch row and sonnet only by the encounter.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM models WHERE id IN ('opus','sonnet')"), 2);
  auto stamp = c->query_text("SELECT updated_at FROM nodes WHERE id = 'ab-0002'");
  ASSERT_OK(stamp);
  EXPECT_EQ(**stamp, "2026-01-03T11:00:00.000Z");
  // No old table is left, and the metadata moved with the version bumped.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%\\_v3' ESCAPE '\\'"), 0);
  EXPECT_EQ(*meta(*c, "schema_version"), std::optional<std::string>("4"));
  // This key is separate from schema_version and must come through with its old text, even though
  // it also mentions v3.
  EXPECT_EQ(*meta(*c, "version"), std::optional<std::string>("sqlite:v3"));
  auto report = meta(*c, "schema_v4_report");
  ASSERT_OK(report);
  ASSERT_TRUE(report->has_value());
  auto doc = json_text::parse(**report);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["provenance_promoted"], 1);
  EXPECT_EQ((*doc)["cost_nodes_promoted"], 1);
  // The one fixed value is the `at` of session s-4, stored with quotes around the timestamp.
  EXPECT_EQ((*doc)["quoted_at_fixed"], 1);
  // Each session id in the fill that comes with a harness is always paired with the same one, s-1
  // with codex and s-3 with claude for instance.
  EXPECT_EQ((*doc)["harness_conflicts"], 0);
  // Holds only while the report keeps the order in which members were added; sorted by name,
  // cost_nodes_promoted would come first.
  EXPECT_EQ(doc->begin().key(), "snapshot");
  fs::path snap = (*doc)["snapshot"].get<std::string>();
  EXPECT_EQ(snap.parent_path(), backups());
  // The snapshot is the v3 database as the rebuild found it.
  auto old = store_conn::open_read(snap);
  ASSERT_OK(old);
  // The v4 nodes table has an updated_at column, so its absence shows the snapshot was taken
  // before the rebuild.
  EXPECT_EQ(num(*old, "SELECT COUNT(*) FROM pragma_table_info('nodes') WHERE name = 'updated_at'"), 0);
  EXPECT_EQ(num(*old, "SELECT COUNT(*) FROM node_claims"), 2);
  // The connection's settings are back.
  EXPECT_EQ(num(*c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(num(*c, "PRAGMA legacy_alter_table"), 0);
}

TEST(SchemaV4Migrate, TheFirstOpenUpgradesAndLaterOpensChangeNothing) {
  ASSERT_EQ(graph_v3::build(db(), full_fill()), "");
  // Read by the legacy name of the graph: the snapshot still lands beside the database.
  auto rows = graph_store::read_rows(testing::tree() / "home/.jiv/graph.json");
  ASSERT_OK(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r["id"].get<std::string>());
  // The raw row comes back along with the regular nodes. The orphan claim on ab-0404 does not
  // bring a node into being.
  EXPECT_EQ(ids, (std::vector<std::string>{"ab-0001", "ab-0002", "ab-0003", "ab-0099"}));
  const auto& first = (*rows)[0];
  EXPECT_EQ(first["title"], "Parser rewrite");
  ASSERT_TRUE(first.contains("progress_notes")) << json_text::compact_dumps(first);
  EXPECT_EQ(first["progress_notes"][0]["text"], "first comment");
  EXPECT_EQ(first["sessions"].size(), 2u);
  EXPECT_EQ(first["related"], Json::array({"ab-0002"}));
  EXPECT_EQ(first["pr_number"], 17);
  EXPECT_EQ((*rows)[1]["progress_notes"][0]["text"], "second comment");
  EXPECT_EQ((*rows)[1]["findings"][0]["finding_id"], "f-1");
  EXPECT_EQ((*rows)[1]["model"], "opus");
  EXPECT_EQ(snapshots(), 1);

  // Taken after the first read has migrated the file, so the comparison below covers a further
  // open, an explicit migration call and the close.
  std::string after_first = bytes(db());
  auto again = open(anchor());
  ASSERT_OK(again);
  ASSERT_OK(migrate_if_needed(*again, anchor()));
  // The byte comparison has to follow the close, so that anything written while closing counts as
  // a change as well.
  again = Result<store_conn::Conn, DbError>(store_conn::Conn());  // closes the connection
  EXPECT_EQ(snapshots(), 1);
  EXPECT_EQ(bytes(db()), after_first);
  auto reread = graph_store::read_rows(anchor());
  ASSERT_OK(reread);
  ASSERT_EQ(reread->size(), rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    // The inner loop walks only the members of the first read. Without the size check, a member
    // that appears only in the second read would go unnoticed.
    EXPECT_EQ((*reread)[i].size(), (*rows)[i].size()) << i;
    for (auto it = (*rows)[i].begin(); it != (*rows)[i].end(); ++it)
      EXPECT_EQ((*reread)[i][it.key()], it.value()) << i << " " << it.key();
  }
}

// Each v3 database holds one row the v4 tables refuse, at a different step.
TEST(SchemaV4Migrate, AFailureAnywhereLeavesTheV3FileByteIdentical) {
  struct Case {
    // Shown through SCOPED_TRACE, so a failed check tells which database it was working on.
    const char* name;
    std::string fill;
    std::vector<std::string> expect;
  };
  std::vector<std::string> common = {"schema v4 migration refused and rolled back: ",
                                     "Nothing changed; the pre-migration snapshot is "};
  // The expected fragments name the step that refuses: a bad priority stops the node copy, an
  // empty harness name stops the entity backfill, and a comment on a missing node is reported by
  // the foreign key check.
  const Case cases[] = {
      {"priority outside p0-p3",
       graph_v3::node_insert(1, "a", "b") + "UPDATE nodes SET priority = 'p9';",
       {"schema v4 node tables copy: ", "CHECK constraint failed"}},
      {"comment of a missing node",
       graph_v3::node_insert(1, "a", "b") + "INSERT INTO comments (node_id, seq, body) VALUES ('ab-0404', 0, 'x');",
       {"foreign_key_check: comments rowid 1 -> nodes"}},
      {"empty harness name",
       graph_v3::node_insert(1, "a", "b") +
           "INSERT INTO sessions (node_id, seq, harness, session_id) VALUES ('ab-0001', 0, '', 's');",
       {"schema v4 entity backfill: ", "CHECK constraint failed"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The backups directory lies inside the one removed here, so the snapshot count starts from 0
    // for each case.
    fs::remove_all(db().parent_path());
    ASSERT_EQ(graph_v3::build(db(), k.fill), "");
    std::string before = bytes(db());
    {
      // Opening runs the migration, so its refusal surfaces as the error of open itself. The block
      // ends before the file is read again, so nothing from this attempt is still held.
      auto c = open(anchor());
      ASSERT_FALSE(c);
      std::string msg = c.error().message();
      for (const auto& e : common) EXPECT_NE(msg.find(e), std::string::npos) << msg;
      for (const auto& e : k.expect) EXPECT_NE(msg.find(e), std::string::npos) << msg;
    }
    EXPECT_EQ(bytes(db()), before);
    // The snapshot outlives the rollback, and the message refers to it by path.
    EXPECT_EQ(snapshots(), 1);
    // Nothing was half-done: a second attempt meets the same v3 tables.
    auto raw = store_conn::open_write(db());
    ASSERT_OK(raw);
    auto due = schema_v4_migrate::needs_migration(*raw);
    ASSERT_OK(due);
    EXPECT_TRUE(*due);
    // The same bad row is refused again. The two settings checked next must be restored on this
    // failing path too, not only after a success.
    EXPECT_FALSE(migrate_if_needed(*raw, anchor()));
    EXPECT_EQ(num(*raw, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(num(*raw, "PRAGMA legacy_alter_table"), 0);
  }
}

// Twelve comments point at a missing node, but the message lists only ten of them, which keeps the
// text bounded however many rows are bad.
TEST(SchemaV4Migrate, ViolationsNameAtMostTen) {
  std::string fill = graph_v3::node_insert(1, "a", "b");
  for (int i = 0; i < 12; ++i)
    fill += fmt::format("INSERT INTO comments (node_id, seq, body) VALUES ('ab-0404', {}, 'x');", i);
  ASSERT_EQ(graph_v3::build(db(), fill), "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  auto r = migrate_if_needed(*c, anchor());
  ASSERT_FALSE(r);
  std::string msg = r.error().message();
  size_t n = 0;
  // Each round finds the next occurrence and then steps one character past its start, so no match
  // is counted twice. The search ends when find returns npos.
  for (size_t p = 0; (p = msg.find(" -> nodes", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 10u) << msg;
}

// The new version is a fixed 4 and not the old number plus one: 3, 7 and +3 all end as 4. Text
// below three or not a number, such as 2 and v3, stays as it was, and the migration still reports
// success.
TEST(SchemaV4Migrate, SchemaVersionIsRaisedOnlyFromThreeOrMore) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {{"3", "4"}, {"7", "4"},   {"+3", "4"},
                                                                      {"2", "2"}, {"v3", "v3"}, {"", std::nullopt}};
  for (const auto& [stored, expect] : cases) {
    SCOPED_TRACE(stored);
    // The previous round left a v4 database at this path, while each case needs a v3 one.
    fs::remove_all(db().parent_path());
    ASSERT_EQ(graph_v3::build(db(), graph_v3::node_insert(1, "a", "b"), stored), "");
    auto c = store_conn::open_write(db());
    ASSERT_OK(c);
    ASSERT_OK(migrate_if_needed(*c, anchor()));
    EXPECT_EQ(*meta(*c, "schema_version"), expect);
  }
}

TEST(SchemaV4Migrate, OptionalTablesAndExistingExtrasAreTolerated) {
  // Drops three tables and gives comments an extras column before the migration. The column's
  // content must be carried over and not replaced by the default '{}'.
  ASSERT_EQ(graph_v3::build(db(), graph_v3::node_insert(1, "a", "b") +
                                      "DROP TABLE decisions; DROP TABLE node_decisions; DROP TABLE findings;"
                                      "ALTER TABLE comments ADD COLUMN extras TEXT NOT NULL DEFAULT '{}';"
                                      "INSERT INTO comments (node_id, seq, body, extras) VALUES ('ab-0001', 0, 'x', "
                                      "'{\"kept\":true}');"),
            "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  ASSERT_OK(migrate_if_needed(*c, anchor()));
  auto extras = c->query_text("SELECT extras FROM comments");
  ASSERT_OK(extras);
  EXPECT_EQ(**extras, R"({"kept":true})");
  // The count can only be 0 if the table exists: a failed query would give -1. So the migration
  // creates decisions even when v3 had none.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 0);
}

// Copying decisions must not depend on node_decisions being there. The decision arrives without a
// link, and the link table is created empty.
TEST(SchemaV4Migrate, DecisionsWithoutTheirLinkTableAreCopiedAlone) {
  ASSERT_EQ(graph_v3::build(db(), graph_v3::node_insert(1, "a", "b") +
                                      "INSERT INTO decisions (event_id, event_type, ts, source, data) VALUES ('d-1', "
                                      "'operator_decision', '2026-01-03T08:00:00Z', 'op', '{\"decision_id\":\"d-1\"}');"
                                      "DROP TABLE node_decisions;"),
            "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  ASSERT_OK(migrate_if_needed(*c, anchor()));
  auto row = c->query_text("SELECT event_id || '|' || created_at || '|' || updated_at FROM decisions");
  ASSERT_OK(row);
  // The old ts is kept as created_at and also supplies updated_at, with .000 added for the
  // milliseconds.
  EXPECT_EQ(**row, "d-1|2026-01-03T08:00:00Z|2026-01-03T08:00:00.000Z");
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_decisions"), 0);
}

// Three sources are tried in turn for updated_at: touched_at, then created_at, then the current
// time. Node 1 lacks the first, node 2 lacks the first two.
TEST(SchemaV4Migrate, NodeStampsFallBackAndRawRowsAreOptional) {
  std::string fill = graph_v3::node_insert(1, "a", "b") + graph_v3::node_insert(2, "c", "d") +
                     "UPDATE nodes SET touched_at = NULL WHERE id = 'ab-0001';\n"
                     "UPDATE nodes SET touched_at = NULL, created_at = NULL WHERE id = 'ab-0002';\n"
                     "DROP TABLE nodes_raw;";
  ASSERT_EQ(graph_v3::build(db(), fill), "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  ASSERT_OK(migrate_if_needed(*c, anchor()));
  auto from_created = c->query_text("SELECT updated_at FROM nodes WHERE id = 'ab-0001'");
  ASSERT_OK(from_created);
  EXPECT_EQ(**from_created, "2026-01-02T10:00:00.000Z");
  auto now = c->query_text("SELECT updated_at FROM nodes WHERE id = 'ab-0002'");
  ASSERT_OK(now);
  // The clock's value cannot be known in advance, so only its form is checked: a stamp like
  // 2026-01-02T10:00:00.000Z has 24 characters and starts with the century.
  EXPECT_EQ((*now)->size(), 24u);
  EXPECT_EQ((*now)->rfind("20", 0), 0u);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM nodes WHERE version = 0"), 2);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM nodes_raw"), 0);
}

TEST(SchemaV4Migrate, NoNodesTableMeansNoMigration) {
  // The fixture builder is not used here, and SQLite does not create missing directories for a
  // database file.
  fs::create_directories(db().parent_path());
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  ASSERT_OK(c->exec("CREATE TABLE unrelated (x);"));
  ASSERT_OK(migrate_if_needed(*c, anchor()));
  EXPECT_EQ(snapshots(), 0);
  // Still only the unrelated table: the call succeeded without creating any v4 table or index.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM sqlite_master"), 1);
}

TEST(SchemaV4Migrate, AGraphPathWithoutParentIsRefusedBeforeAnySnapshot) {
  ASSERT_EQ(graph_v3::build(db(), graph_v3::node_insert(1, "a", "b")), "");
  auto c = store_conn::open_write(db());
  ASSERT_OK(c);
  // A bare file name has an empty parent path, so there is no directory to place a snapshot in.
  auto r = migrate_if_needed(*c, "graph.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "graph.json has no parent directory");
  EXPECT_EQ(snapshots(), 0);
}

TEST(SchemaV4Migrate, TwoRacingOpensMigrateOnce) {
  std::string fill;
  // A larger table makes the migration take longer, which makes it likelier that the two threads
  // overlap.
  for (int i = 1; i <= 200; ++i) fill += graph_v3::node_insert(i, "t", "d");
  ASSERT_EQ(graph_v3::build(db(), fill), "");
  auto a = store_conn::open_write(db());
  // Both connections are opened before either migrates, so both can start from a file that still
  // has the v3 tables.
  auto b = store_conn::open_write(db());
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Each thread writes only its own result, and both are read after the joins, so they need no
  // lock.
  Result<void, DbError> ra, rb;
  std::thread t1([&] { ra = migrate_if_needed(*a, anchor()); });
  std::thread t2([&] { rb = migrate_if_needed(*b, anchor()); });
  t1.join();
  t2.join();
  EXPECT_OK(ra);
  EXPECT_OK(rb);
  // The thread that comes second has to find the work done and succeed without taking another
  // snapshot.
  EXPECT_EQ(snapshots(), 1);
  EXPECT_EQ(num(*a, "SELECT COUNT(*) FROM nodes"), 200);
}

// Pins the whole message, where the failure test checks fragments. The error detail is passed
// without a full stop, since the text adds one.
TEST(SchemaV4Migrate, RefusalTextNamesTheSnapshot) {
  EXPECT_EQ(schema_v4_migrate::failure("/b/graph-pre-v4.db.1", "boom"),
            "schema v4 migration refused and rolled back: boom. Nothing changed; the pre-migration snapshot is "
            "/b/graph-pre-v4.db.1. Fix what the error names with the previous release, then retry. See "
            "docs/architecture/graph-db-schema.md for the rollback steps.");
}

}  // namespace
}  // namespace jiv::backlog

namespace jiv::backlog {
namespace {

// An older v3 file without `nodes_raw`, whose metadata already names
// version 4, is still recognised by its tables and migrated on open.
TEST(SchemaV4Migrate, TheTablesNotTheVersionTextDecide) {
  ASSERT_EQ(graph_v3::build(db(),
                            graph_v3::node_insert(1, "Lone node", "x") +
                                "DROP TABLE nodes_raw; INSERT INTO graph_meta VALUES ('open_setup_version', '2');",
                            "4"),
            "");
  auto rows = graph_store::read_rows(anchor());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["title"], "Lone node");
  // Had the stored version 4 been believed, no migration would have run and this count would be 0.
  EXPECT_EQ(snapshots(), 1);
}

}  // namespace
}  // namespace jiv::backlog
