/*
 * Runs the schema fragments and the edge and decision tables against a real SQLite file, because
 * checks, defaults, triggers and sequences take effect only inside the database. Each test opens
 * its own connection through one helper and builds the tables it needs. The first two cover the
 * fragments and the table lookup, the last two cover repeated creation and the copy of legacy
 * decisions.
 */
#include "graph/tables/schema_v4.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/tables/decisions.h"
#include "graph/tables/edges.h"
#include "graph/tables/entities.h"

namespace jiv::backlog {
namespace {

store_conn::Conn fresh() {
  auto c = store_conn::open_write(testing::tree() / "t.db");
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(SchemaV4Stamps, FilledByTheDatabaseAndCheckedByIt) {
  auto c = fresh();
  ASSERT_OK(c.exec("CREATE TABLE t (id TEXT PRIMARY KEY" + schema_v4::stamps("t") + ");"));
  ASSERT_OK(c.exec("INSERT INTO t (id) VALUES ('a')"));
  auto both = c.query_text("SELECT created_at || ' ' || updated_at FROM t");
  ASSERT_OK(both);
  const std::string& v = **both;
  // Two stamps of 24 characters and the space between them make 49, so the second starts at offset
  // 25.
  ASSERT_EQ(v.size(), 49u) << v;
  for (size_t half : {0u, 25u}) {
    std::string s = v.substr(half, 24);
    EXPECT_EQ(s[10], 'T') << s;
    EXPECT_EQ(s[19], '.') << s;
    EXPECT_EQ(s.back(), 'Z') << s;
  }
  // The three refused values lack, in turn, a zone, UTC and a readable time; the last shows that a
  // trailing Z alone is not enough.
  const std::pair<const char*, bool> stamps[] = {
      {"2026-01-02T03:04:05+00:00", true},
      {"2026-01-02T03:04:05.123Z", true},
      {"2026-01-02T03:04:05", false},
      {"2026-01-02T03:04:05+02:00", false},
      {"yesterdayZ", false},
  };
  for (const auto& [stamp, ok] : stamps) {
    auto r = c.run("UPDATE t SET updated_at = ?1", stamp);
    EXPECT_EQ(static_cast<bool>(r), ok) << stamp;
    if (!ok) {
      // SQLite reports a failed check by its name, so the generated name tells which column was
      // refused.
      EXPECT_NE(r.error().message().find("t_updated_at_iso"), std::string::npos) << r.error().message();
    }
  }
  // The `updated` fragment gives only the one column.
  ASSERT_OK(c.exec("CREATE TABLE u (id TEXT" + schema_v4::updated("u") + ");"));
  auto cols = c.query_int("SELECT COUNT(*) FROM pragma_table_info('u')");
  EXPECT_EQ(**cols, 2);
}

TEST(SchemaV4Stamps, TableExistsNamesTablesOnly) {
  auto c = fresh();
  ASSERT_OK(c.exec("CREATE TABLE nodes (id); CREATE VIEW v AS SELECT 1; CREATE INDEX nodes_i ON nodes(id);"));
  // SQLite itself would resolve `NODES` to the table, but the lookup compares names by exact case.
  // The last two cases show that the name is matched as a plain value, neither as a pattern nor as
  // SQL.
  const std::pair<const char*, bool> cases[] = {{"nodes", true},    {"NODES", false}, {"v", false},
                                                {"nodes_i", false}, {"node%", false}, {"x' OR '1'='1", false}};
  for (const auto& [name, want] : cases) {
    auto r = schema_v4::table_exists(c, name);
    ASSERT_OK(r);
    EXPECT_EQ(*r, want) << name;
  }
}

TEST(SchemaV4Tables, EdgesAndDecisionTablesAreCreatedOnce) {
  auto c = fresh();
  ASSERT_OK(entities::ensure_table(c));
  ASSERT_OK(c.exec("CREATE TABLE nodes (id TEXT PRIMARY KEY);"));
  // The second round must succeed on tables, indexes and triggers that are already there.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(edges::ensure_table(c));
    ASSERT_OK(decisions::ensure_table(c));
    ASSERT_OK(c.exec(decisions::triggers()));
  }
  auto n = c.query_int(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('edges', 'edges_src_kind', 'edges_dst_kind', 'decisions', "
      "'decisions_event_id', 'node_decisions', 'node_decisions_order', 'decisions_touch', 'node_decisions_touch')");
  EXPECT_EQ(**n, 9);
  ASSERT_OK(
      c.exec("INSERT INTO edges (src_kind, src_id, dst_kind, dst_id, kind, valid_from) VALUES "
             "('node', 'a', 'node', 'b', 'blocks', '2026-01-01T00:00:00Z')"));
  auto stamp = c.query_text("SELECT created_at FROM edges");
  EXPECT_EQ((*stamp)->back(), 'Z');
}

// Old decision seqs are never handed out again, even where the old row is gone.
TEST(SchemaV4Tables, DecisionsCopyKeepsTheSequenceAhead) {
  auto c = fresh();
  ASSERT_OK(c.exec(
      "CREATE TABLE nodes (id TEXT PRIMARY KEY);\n"
      "INSERT INTO nodes VALUES ('ab-0001');\n"
      "CREATE TABLE decisions_v3 (seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT, event_type TEXT, ts TEXT,\n"
      "  source TEXT, data TEXT);\n"
      "CREATE TABLE node_decisions_v3 (node_id TEXT, event_id TEXT, seq INTEGER);\n"
      "INSERT INTO decisions_v3 (seq, event_id, event_type, ts, source, data) VALUES\n"
      "  (1, 'd-1', 'operator_decision', '2026-01-02T03:04:05+00:00', 'op', '{}'),\n"
      "  (7, 'd-7', 'operator_decision', NULL, NULL, '{}');\n"
      "DELETE FROM decisions_v3 WHERE seq = 7;\n"
      "INSERT INTO node_decisions_v3 VALUES ('ab-0001', 'd-1', 0), ('ab-0001', 'd-404', 1);"));
  ASSERT_OK(decisions::ensure_table(c));
  ASSERT_OK(decisions::copy_from_v3(c, true));
  ASSERT_OK(c.exec("INSERT INTO decisions (event_id, event_type, data) VALUES ('d-new', 'operator_decision', '{}')"));
  auto seq = c.query_int("SELECT seq FROM decisions WHERE event_id = 'd-new'");
  // Only seq 1 is left in the old table, but AUTOINCREMENT still remembers 7. A copy that went by
  // the remaining rows would hand out 2 here.
  EXPECT_EQ(**seq, 8);
  auto updated = c.query_text("SELECT created_at || '|' || updated_at FROM decisions WHERE event_id = 'd-1'");
  // `created_at` keeps the old text of `ts` as it was, while `updated_at` holds the normalised
  // form.
  EXPECT_EQ(**updated, "2026-01-02T03:04:05+00:00|2026-01-02T03:04:05.000Z");
  auto links = c.query_int("SELECT COUNT(*) FROM node_decisions");
  // The link to `d-404` is copied too, although no such event exists.
  EXPECT_EQ(**links, 2);
  auto again = decisions::copy_from_v3(c, false);
  ASSERT_FALSE(again);
  // Position 0 means that the message begins with the step.
  EXPECT_EQ(again.error().message().rfind("schema v4 decisions copy: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::backlog
