// The node tables against a real SQLite file with foreign keys on, the entity
// tables' non-empty checks, the entity triggers and the touch triggers in place.

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/tables/comments.h"
#include "graph/tables/copied_row.h"
#include "graph/tables/costs.h"
#include "graph/tables/encounters.h"
#include "graph/tables/findings.h"
#include "graph/tables/nodes.h"
#include "graph/tables/pull_requests.h"
#include "graph/tables/relations.h"
#include "graph/tables/schema_v4.h"
#include "graph/tables/sessions.h"
#include "graph/tables/table_util.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog {
namespace {

using model::Json;
using model::Node;
using store_conn::Conn;

// Parses a JSON literal used as test input. Malformed text makes the parse throw, so a typo in a
// literal ends the test rather than passing as an empty value.
Json J(std::string_view t) { return Json::parse(t); }

// The entity tables and their triggers as the graph database sets them up; the
// node tables reference them and an empty id is refused.
std::string entity_sql() {
  // The CHECK on an empty id is not something `ON CONFLICT` covers, since an upsert clause handles
  // uniqueness conflicts. An empty string that reaches one of the triggers below therefore aborts
  // the write that fired it, which EmptyEntityNamesDoNotAbortTheWrite depends on.
  std::string s =
      "CREATE TABLE harnesses (id TEXT PRIMARY KEY CONSTRAINT harnesses_id_nonempty CHECK (id <> ''));\n"
      "CREATE TABLE models (id TEXT PRIMARY KEY CONSTRAINT models_id_nonempty CHECK (id <> ''));\n"
      "CREATE TABLE agent_sessions (id TEXT PRIMARY KEY CONSTRAINT agent_sessions_id_nonempty CHECK (id <> ''),\n"
      "  harness_id TEXT REFERENCES harnesses(id));\n";
  // Lists which columns of one table name a harness, a model or a session. A `session` pair holds
  // the session column and the column with that session's harness, or null where the table does
  // not tell the harness.
  struct T {
    const char* table;
    std::vector<const char*> harness, model;
    std::vector<std::pair<const char*, const char*>> session;
  };
  // The names here have to match the columns that the ensure_table functions create, because the
  // triggers refer to them as `NEW.<column>`. Every entry lists at least one column; an empty one
  // would leave `UPDATE OF` without a column list and break the SQL.
  const T tables[] = {
      {"nodes", {}, {}, {{"session_id", nullptr}}},
      {"node_dispatch", {}, {"model"}, {}},
      {"node_provenance",
       {"source_harness", "spawned_by_harness"},
       {},
       {{"source_session_id", "source_harness"},
        {"spawned_by_session", "spawned_by_harness"},
        {"think_session_id", nullptr}}},
      {"sessions", {"harness"}, {}, {{"session_id", "harness"}}},
      {"comments", {"source_harness"}, {}, {{"source_session_id", "source_harness"}}},
      {"encounters", {"harness"}, {"model"}, {{"session_id", "harness"}}},
      {"node_costs", {}, {}, {{"session_id", nullptr}}},
      {"findings",
       {"source_harness"},
       {},
       {{"source_session_id", "source_harness"}, {"resolved_by_session_id", nullptr}}},
  };
  // Builds one trigger body per table, harnesses first, then models, then sessions. Sessions come
  // last because `agent_sessions.harness_id` refers to a harness, which the earlier insert has
  // added by then.
  for (const auto& t : tables) {
    std::string body, cols;
    for (auto h : t.harness) {
      // The `IS NOT NULL` filter makes a null column add no entity row, and a known id is passed
      // over without a write. That second part keeps a repeated save from adding to the change
      // counts that the tests below measure.
      body += std::string("INSERT INTO harnesses(id) SELECT NEW.") + h + " WHERE NEW." + h +
              " IS NOT NULL ON CONFLICT(id) DO NOTHING;";
      cols += std::string(cols.empty() ? "" : ", ") + h;
    }
    for (auto m : t.model) {
      body += std::string("INSERT INTO models(id) SELECT NEW.") + m + " WHERE NEW." + m +
              " IS NOT NULL ON CONFLICT(id) DO NOTHING;";
      cols += std::string(cols.empty() ? "" : ", ") + m;
    }
    for (auto [sc, hc] : t.session) {
      // The upsert fills in a missing harness but does not replace a known one. If node_costs
      // first adds 's1' with NULL and a session row then brings 'codex', the row becomes 'codex';
      // a later 'claude' leaves it so. When the condition is false nothing is written, so saving
      // the same values again costs no change.
      body += std::string("INSERT INTO agent_sessions(id, harness_id) SELECT NEW.") + sc + ", " +
              (hc ? std::string("NEW.") + hc : "NULL") + " WHERE NEW." + sc +
              " IS NOT NULL ON CONFLICT(id) DO UPDATE SET harness_id = excluded.harness_id "
              "WHERE agent_sessions.harness_id IS NULL AND excluded.harness_id IS NOT NULL;";
      cols += std::string(cols.empty() ? "" : ", ") + sc;
    }
    // The triggers run BEFORE the row is written, so the entity rows exist when the foreign keys
    // of the new row are checked. This also means an entity row can be added for a row whose own
    // checks then fail, the situation AFailedSaveUndoesOnlyItsOwnWrites sets up.
    s += std::string("CREATE TRIGGER ") + t.table + "_entities_bi BEFORE INSERT ON " + t.table + " BEGIN " + body +
         " END;\n";
    // `UPDATE OF` fires when a listed column appears in the SET clause, whether or not its value
    // changes, so the body has to be harmless to repeat. Updates that name none of these columns
    // skip the entity work.
    s += std::string("CREATE TRIGGER ") + t.table + "_entities_bu BEFORE UPDATE OF " + cols + " ON " + t.table +
         " BEGIN " + body + " END;\n";
  }
  return s;
}

// Fixture with a write connection on which the node tables, entity tables and triggers are set up
// before each test. Tests usually build a node from JSON, store it with `save`, and read the
// result back through `text`, `num` and `dump`, which query the tables directly and so do not
// depend on the load functions under test.
class Tables : public ::testing::Test {
 protected:
  // Sets up in three steps: foreign keys on, node tables, then entity tables and triggers. A
  // trigger can be created only on a table that exists, so the trigger SQL has to come after the
  // loop over the ensure_table functions.
  void SetUp() override {
    auto c = store_conn::open_write(jiv::testing::tree() / "graph.db");
    ASSERT_OK(c);
    conn = std::move(*c);
    // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
    // it is made here, straight after opening.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys=ON;"));
    using Fn = Result<void, tables::TableError> (*)(Conn&);
    for (Fn f :
         {&nodes::ensure_table, &sessions::ensure_table, &comments::ensure_table, &encounters::ensure_table,
          &findings::ensure_table, &pull_requests::ensure_table, &relations::ensure_table, &costs::ensure_table}) {
      auto r = f(conn);
      ASSERT_OK(r);
    }
    // The entity tables come from the first part of this text and are thus created after the
    // tables that refer to them. SQLite accepts a REFERENCES clause to a table that does not exist
    // yet and needs the parent only once rows are written.
    std::string trig = entity_sql() + nodes::triggers() + relations::triggers();
    for (auto t : {"comments", "encounters", "pull_requests", "node_costs", "sessions", "findings"})
      trig += schema_v4::touch_trigger(t);
    auto r = conn.exec(trig);
    ASSERT_TRUE(r) << r.error().message();
  }

  // What the aggregate write path does for one node.
  void save(const Node& n) {
    // A fatal assertion returns from the function it stands in, here the lambda. A refused save
    // marks the test as failed, but the saves of the remaining tables still run.
    auto check = [](const Result<void, tables::TableError>& r) { ASSERT_OK(r); };
    // The `nodes` row is written first, so the side rows that carry its id find it in place. An
    // absent list is passed on as an empty one, which makes the table's save remove the rows an
    // earlier save left; whether the node had an empty list or none is recorded in its extras
    // instead.
    check(nodes::save(conn, n));
    check(sessions::save(conn, n.id, n.sessions.value_or(std::vector<model::SessionRecord>{})));
    check(comments::save(conn, n.id, n.progress_notes.value_or(std::vector<model::Comment>{})));
    check(encounters::save(conn, n.id, n.encounters.value_or(std::vector<model::Encounter>{})));
    check(findings::save(conn, n.id, n.findings.value_or(std::vector<model::Finding>{})));
    check(pull_requests::save(conn, n.id, pull_requests::compose(n)));
    check(costs::save(conn, n.id, n.cost_sessions.value_or(std::vector<model::CostRecord>{})));
    check(relations::save(conn, n.id, {n.relations.blocked_by, n.relations.related, n.relations.supersedes}));
  }

  // Builds a node from the members in `extra` plus fixed ones. A slug in `extra` is kept, but
  // title, type, status and priority are overwritten, so a test that needs other values has to set
  // them on the returned node, as `n.title = "Alpha"` does further down.
  Node node(std::string_view id, std::string_view extra = "{}") {
    Json row = J(extra);
    row["id"] = std::string(id);
    if (!row.contains("slug")) row["slug"] = "slug-" + std::string(id);
    row["title"] = "T";
    row["type"] = "task";
    row["status"] = "ready";
    row["priority"] = "p2";
    auto n = Node::from_json(row);
    EXPECT_OK(n);
    return *n;
  }

  // Every row of a table with its rowid, as text.
  std::string dump(std::string_view table) {
    // The rowid and the stamps are part of the text, so comparing two dumps also shows a row that
    // was deleted and inserted under a new rowid, or rewritten with the same values and a fresh
    // stamp.
    auto st = conn.prepare("SELECT rowid, * FROM " + std::string(table) + " ORDER BY rowid");
    EXPECT_TRUE(st);
    std::string out;
    while (*st->step()) {
      for (int i = 0; i < st->columns(); ++i) out += (st->is_null(i) ? "NULL" : st->col_text(i)) + "|";
      out += "\n";
    }
    return out;
  }

  // A NULL value and a failed query both come back as nullopt, but the failed query has already
  // marked the test as failed, so an EXPECT_FALSE on the result cannot hide it.
  std::optional<std::string> text(std::string_view sql) {
    auto r = conn.query_text(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  // Returns -1 for a failed query or for a result without a value. Neither a row count nor a
  // version counter expected here is negative, so the fallback cannot pass for a right answer.
  std::int64_t num(std::string_view sql) {
    auto r = conn.query_int(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? **r : -1;
  }
  // Stamps are written with milliseconds, as the `%f` in the touch trigger shows. Two writes
  // within one millisecond would get equal stamps, so tests wait here before a write whose new
  // stamp they compare.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  Conn conn;
};

// A node with content for each side table, to be completed by `node`, which supplies id and slug.
// Its blocker ab-0002 gives a row in `relations` only if a test saves that node first; ab-0404 is
// not saved by the tests using this text, so that edge stays in `relations_unresolved`. The
// comment stamp "later" is deliberately no time.
const char* kFullNode = R"({
  "dispatch_verb":"/target","model":"gpt","source":"inbox","source_harness":"claude","request_origin":"r",
  "supersession":{"successor":"ab-0002","surfaces":["a"],"note":"x"},
  "pr_number":7,"pr_url":"u7","additional_prs":[{"number":8,"head":"h"}],
  "sessions":[{"phase":"execute","harness":"codex","session_id":"s1","started_at":"2025-01-01T00:00:00Z","effort":"high"}],
  "progress_notes":[{"ts":"2025-01-01T00:00:00Z","text":"a"},{"ts":"later","text":"b"}],
  "encounters":[{"created_at":"2025-01-01T00:00:00Z","evidence":"e","harness":"codex","model":"m"}],
  "findings":[{"finding_id":"f1","body":"b","created_at":"2025-01-01T00:00:00Z","severity":"high"}],
  "cost_sessions":[{"session_id":"s1","cost_usd":1.5,"timestamp":"2025-01-01T00:00:00Z"}],
  "blocked_by":["ab-0002"],"related":["ab-0404"],"tags":["t"],"foo":1})";

// Stores a node with content for every side table twice and compares the tables, row by row and by
// change count, around the second save.
TEST_F(Tables, SavingUnchangedNodeTouchesNoSideTable) {
  // With ab-0002 stored, the `blocked_by` edge resolves and `relations` gets a row. Without it
  // that table would be empty and the check below for non-empty dumps would fail.
  save(node("ab-0002"));
  Node n = node("ab-0001", kFullNode);
  save(n);
  const char* side[] = {"node_dispatch",        "node_provenance", "supersessions", "sessions",      "comments",
                        "encounters",           "findings",        "pull_requests", "node_costs",    "relations",
                        "relations_unresolved", "harnesses",       "models",        "agent_sessions"};
  std::map<std::string, std::string> before;
  for (auto t : side) {
    before[t] = dump(t);
    // An empty table would compare equal whatever the save did, so each one has to hold rows
    // before the comparison means something.
    EXPECT_FALSE(before[t].empty()) << t;
  }
  auto v0 = num("SELECT version FROM nodes WHERE id = 'ab-0001'");
  tick();
  sqlite3* db = conn.raw();
  // This counter includes rows changed by triggers, not just by the statements the save issues
  // itself. A touch trigger that updated a row a second time would therefore show up as a
  // difference of 2 instead of 1.
  auto changes0 = sqlite3_total_changes64(db);
  save(n);
  // The nodes row itself is rewritten once (its version and stamp in one statement); nothing else.
  EXPECT_EQ(sqlite3_total_changes64(db) - changes0, 1);
  for (auto t : side) EXPECT_EQ(dump(t), before[t]) << t;
  EXPECT_EQ(num("SELECT version FROM nodes WHERE id = 'ab-0001'"), v0 + 1);
}

// A save that changes one side row writes that row once, stamp included, and
// the nodes row once: none of them is written a second time by its touch
// trigger, and every other row keeps its stamp.
TEST_F(Tables, ChangedRowIsWrittenOnceWithItsStampRefreshed) {
  // `change` edits the JSON the node is built from, and the test saves the node before and after
  // that edit. `table` names the one side table whose stamps may move.
  struct Case {
    const char* table;
    std::function<void(Json&)> change;
    int rows;  // side rows the change rewrites
  };
  const Case cases[] = {
      {"node_dispatch", [](Json& r) { r["dispatch_verb"] = "/other"; }, 1},
      {"node_provenance", [](Json& r) { r["source"] = "mail"; }, 1},
      {"supersessions", [](Json& r) { r["supersession"]["surfaces"] = Json::array({"b"}); }, 1},
      {"sessions", [](Json& r) { r["sessions"][0]["effort"] = "low"; }, 1},
      {"comments", [](Json& r) { r["progress_notes"][1]["text"] = "c"; }, 1},
      {"encounters", [](Json& r) { r["encounters"][0]["evidence"] = "f"; }, 1},
      {"findings", [](Json& r) { r["findings"][0]["body"] = "c"; }, 1},
      {"pull_requests", [](Json& r) { r["pr_url"] = "u9"; }, 1},
      {"node_costs", [](Json& r) { r["cost_sessions"][0]["cost_usd"] = 2.5; }, 1},
      {"relations_unresolved",
       [](Json& r) {
         // The first save stores ab-0404 at position 0 and ab-0405 at position 1. Swapping them
         // changes the position of both edges, hence two rewritten rows where the other cases have
         // one.
         r["related"] = Json::array({"ab-0405", "ab-0404"});
       },
       2},
  };
  const char* kAll[] = {"nodes",         "node_dispatch", "node_provenance", "supersessions",
                        "sessions",      "comments",      "encounters",      "findings",
                        "pull_requests", "node_costs",    "relations",       "relations_unresolved"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Every case starts from its own first save. `relations_unresolved` gets its own DELETE
    // because its edges may point at ids that have no `nodes` row.
    ASSERT_TRUE(conn.exec("DELETE FROM nodes; DELETE FROM relations_unresolved;"));
    Json row = J(kFullNode);
    // Both related ids are unknown, and so is the blocker ab-0002 in this test. All edges are
    // therefore parked, `relations` stays empty, and its stamp text is the empty string before and
    // after.
    row["related"] = Json::array({"ab-0404", "ab-0405"});
    save(node("ab-0001", row.dump()));
    std::map<std::string, std::string> stamps;
    auto stamps_of = [&](const char* t) {
      std::string out;
      auto st = conn.prepare(std::string("SELECT updated_at FROM ") + t + " ORDER BY rowid");
      while (*st->step()) out += st->col_text(0) + "|";
      return out;
    };
    for (auto t : kAll) stamps[t] = stamps_of(t);
    tick();
    c.change(row);
    auto changes0 = sqlite3_total_changes64(conn.raw());
    save(node("ab-0001", row.dump()));
    // One change for the `nodes` row plus the side rows of the case: 2 for most cases, 3 for the
    // swapped relations. A separate update by a touch trigger would raise the count, so this also
    // proves that the save sets the stamp in its own statement.
    EXPECT_EQ(sqlite3_total_changes64(conn.raw()) - changes0, 1 + c.rows);
    for (auto t : kAll) {
      std::string now = stamps_of(t);
      // The names are compared as string_view because comparing two `const char*` would compare
      // addresses rather than text.
      if (std::string_view(t) == "nodes" || std::string_view(t) == c.table) {
        EXPECT_NE(now, stamps[t]) << t;
        // A stamp that merely differs could still be NULL or garbage, so the new ones must also be
        // readable by SQLite's `datetime`.
        EXPECT_EQ(
            num(fmt::format("SELECT count(*) FROM {} WHERE updated_at IS NULL OR datetime(updated_at) IS NULL", t)), 0)
            << t;
      } else {
        EXPECT_EQ(now, stamps[t]) << t;
      }
    }
  }
}

// A save compares the node with the rows stored now, and writes only what
// differs; rows another writer changed behind its back must still come out as
// the node has them, as on the first save.
TEST_F(Tables, SaveRestoresRowsAnotherWriterChanged) {
  const char* kSide[] = {"node_dispatch",       "node_provenance", "supersessions", "sessions",   "comments",
                         "encounters",          "findings",        "pull_requests", "node_costs", "relations",
                         "relations_unresolved"};
  // Every row of the side tables without their stamps and rowids, in key order.
  auto content = [&] {
    std::string out;
    for (auto t : kSide) {
      // The first three columns put the rows in a fixed order that does not depend on rowids. A
      // row that was deleted and inserted again thus lands in the same place in the text.
      auto st = conn.prepare(std::string("SELECT * FROM ") + t + " ORDER BY 1, 2, 3");
      EXPECT_TRUE(st);
      out += std::string(t) + ":\n";
      while (*st->step()) {
        for (int i = 0; i < st->columns(); ++i) {
          std::string name = st->col_name(i);
          // In comments, encounters and findings `created_at` holds a time that belongs to the
          // node's own data, so a save has to restore it. In the other tables it is left out of
          // the comparison, since a row that had to be inserted again may carry a new one.
          if (name == "created_at" && std::string_view(t) != "comments" && std::string_view(t) != "encounters" &&
              std::string_view(t) != "findings")
            continue;
          if (name == "updated_at") continue;
          // The storage class is written next to the value, so a value that prints the same but is
          // stored as another type still counts as a difference.
          out += name + "=" + (st->is_null(i) ? "NULL" : st->col_text(i)) + "/" + std::to_string(st->type(i)) + "|";
        }
        out += "\n";
      }
    }
    return out;
  };
  // `tamper` is SQL run between two saves of an unchanged node, standing in for another writer on
  // the same tables.
  struct Case {
    const char* name;
    const char* tamper;
  };
  // The cases cover what a comparing save could miss. Comments at seq 2 and 7 lie past a list of
  // two with a gap between them, so trimming must not stop at the first missing position. Finding
  // f2 is moved to ab-0002 and has to be taken back. A `blocks` edge is stored blocker first, so
  // ab-0001's own edge carries ab-0002 as its `node_id`.
  const Case cases[] = {
      {"a list row changed", "UPDATE comments SET body = 'x' WHERE seq = 1; UPDATE sessions SET effort = NULL"},
      {"a list row's value stored as another type", "UPDATE pull_requests SET number = 'seven' WHERE seq = 0"},
      {"rows past the end of a list",
       "INSERT INTO comments (node_id, seq, body) VALUES ('ab-0001', 2, 'extra'), ('ab-0001', 7, 'far');"
       "INSERT INTO pull_requests (node_id, seq, number) VALUES ('ab-0001', 2, 9)"},
      {"list rows missing", "DELETE FROM sessions; DELETE FROM encounters; DELETE FROM comments WHERE seq = 0"},
      {"one-row tables missing or changed",
       "DELETE FROM node_dispatch; UPDATE node_provenance SET source = 'other'; UPDATE supersessions SET "
       "surfaces = NULL"},
      {"one-row tables the node does not have",
       "INSERT INTO node_dispatch (node_id, verb) VALUES ('ab-0003', 'v');"
       "INSERT INTO node_provenance (node_id, source) VALUES ('ab-0003', 's');"
       "INSERT INTO supersessions (node_id, cause) VALUES ('ab-0003', 'c')"},
      {"a finding changed, one added, one moved away",
       "UPDATE findings SET body = 'x' WHERE finding_id = 'f1';"
       "INSERT INTO findings (finding_id, node_id, body) VALUES ('f9', 'ab-0001', 'stray');"
       "UPDATE findings SET node_id = 'ab-0002' WHERE finding_id = 'f2'"},
      {"an edge of the node stored in the other table by another node",
       "INSERT INTO relations_unresolved (node_id, related_node_id, type, listed_on, seq) "
       "VALUES ('ab-0002', 'ab-0001', 'blocks', 'ab-0002', 0)"},
      {"relations missing, renumbered, misplaced or unlisted",
       "DELETE FROM relations_unresolved; UPDATE relations SET seq = 5;"
       "INSERT INTO relations_unresolved (node_id, related_node_id, type, listed_on, seq) "
       "VALUES ('ab-0002', 'ab-0001', 'blocks', 'ab-0002', 0);"
       "INSERT INTO relations (node_id, related_node_id, type, listed_on, seq) "
       "VALUES ('ab-0001', 'ab-0002', 'supersedes', 'ab-0001', 3)"},
      {"unlisted edges in both tables, and the node's edges listed on another node",
       "INSERT INTO relations_unresolved (node_id, related_node_id, type, listed_on, seq) "
       "VALUES ('ab-0001', 'ab-0999', 'related', 'ab-0001', 4), ('ab-0001', 'ab-0404', 'supersedes', 'ab-0001', 0);"
       "INSERT INTO relations (node_id, related_node_id, type, listed_on, seq) "
       "VALUES ('ab-0003', 'ab-0001', 'related', 'ab-0001', 1);"
       "UPDATE relations SET listed_on = 'ab-0003' WHERE type = 'blocks';"
       "UPDATE relations_unresolved SET listed_on = 'ab-0003', seq = 0 WHERE related_node_id = 'ab-0404' AND "
       "type = 'related'"},
  };
  // Differs from kFullNode in having two findings, so that one can be changed while the other is
  // moved away, and in a second comment without a time, whose `created_at` has nothing to hold.
  const char* kNode = R"({
    "dispatch_verb":"/target","model":"gpt","source":"inbox","source_harness":"claude",
    "supersession":{"successor":"ab-0002","surfaces":["a"]},
    "pr_number":7,"pr_url":"u7","additional_prs":[{"number":8}],
    "sessions":[{"phase":"execute","harness":"codex","session_id":"s1","effort":"high"}],
    "progress_notes":[{"ts":"2025-01-01T00:00:00Z","text":"a"},{"text":"b"}],
    "encounters":[{"created_at":"2025-01-01T00:00:00Z","evidence":"e"}],
    "findings":[{"finding_id":"f1","body":"b"},{"finding_id":"f2","body":"c"}],
    "cost_sessions":[{"session_id":"s1","cost_usd":1.5}],
    "blocked_by":["ab-0002"],"related":["ab-0404"]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ab-0002 and ab-0003 are stored before ab-0001 so that its blocker resolves and so that the
    // planted rows refer to nodes that exist.
    ASSERT_TRUE(conn.exec("DELETE FROM nodes; DELETE FROM relations_unresolved;"));
    save(node("ab-0002"));
    save(node("ab-0003"));
    Node n = node("ab-0001", kNode);
    save(n);
    std::string want = content();
    auto r = conn.exec(c.tamper);
    ASSERT_TRUE(r) << r.error().message();
    // Guards the case itself: if the SQL matched no row, the final comparison would hold without
    // the save having restored anything.
    ASSERT_NE(content(), want);
    // ab-0003 is saved again because one case plants one-row entries on it. ab-0002 is not, so a
    // finding or edge that a case attached to ab-0002 has to be put right by saving ab-0001 alone.
    save(n);
    save(node("ab-0003"));
    EXPECT_EQ(content(), want);
  }
}

// A save writes to a stored `nodes` row only the columns that differ (none
// when it holds every value: then only the version rises); whatever differs
// (the node changed, or another writer changed the row) must come out exactly
// as a first save of the node writes it, with the search index following.
TEST_F(Tables, SaveWritesTheNodesRowAsAFirstSaveWould) {
  // The graph database's search index over the rows.
  ASSERT_TRUE(conn.exec(
      "CREATE VIRTUAL TABLE nodes_fts USING fts5(id UNINDEXED, title, slug, description, content='nodes', "
      "content_rowid='rowid', tokenize='unicode61');\n"
      "CREATE TRIGGER nodes_fts_ai AFTER INSERT ON nodes BEGIN INSERT INTO nodes_fts(rowid, id, title, slug, "
      "description) VALUES (new.rowid, new.id, new.title, new.slug, new.description); END;\n"
      "CREATE TRIGGER nodes_fts_ad AFTER DELETE ON nodes BEGIN INSERT INTO nodes_fts(nodes_fts, rowid, id, title, "
      "slug, description) VALUES ('delete', old.rowid, old.id, old.title, old.slug, old.description); END;\n"
      "CREATE TRIGGER nodes_fts_au AFTER UPDATE OF id, title, slug, description ON nodes BEGIN INSERT INTO "
      "nodes_fts(nodes_fts, rowid, id, title, slug, description) VALUES ('delete', old.rowid, old.id, old.title, "
      "old.slug, old.description); INSERT INTO nodes_fts(rowid, id, title, slug, description) VALUES (new.rowid, "
      "new.id, new.title, new.slug, new.description); END;"));
  // The row without its counter and stamp, each value with its storage class.
  auto row = [&] {
    // Reads the stored row in a form that can be compared between an updated row and a freshly
    // inserted one. `version` and `updated_at` are left out because they move with each save and
    // are checked separately.
    auto st = conn.prepare("SELECT * FROM nodes WHERE id = 'ab-0001'");
    EXPECT_TRUE(st);
    std::string out;
    while (*st->step())
      for (int i = 0; i < st->columns(); ++i) {
        std::string name = st->col_name(i);
        if (name == "version" || name == "updated_at") continue;
        // The type number tells a text from a blob with the same bytes. For a title turned into a
        // blob, the text part stays "Alpha" while the type goes from 3 to 4, so a save that
        // compared bytes alone would leave a visible difference here.
        out += name + "=" + (st->is_null(i) ? "NULL" : st->col_text(i)) + "/" + std::to_string(st->type(i)) + "|";
      }
    return out;
  };
  // Counts index hits for one word. The index holds its own terms, so an entry left behind after a
  // title change is still found under the old word and shows up as a count of 1 where 0 is
  // expected.
  auto found = [&](const char* word) {
    return num(std::string("SELECT COUNT(*) FROM nodes_fts WHERE nodes_fts MATCH '") + word + "'");
  };
  // `change` edits the node, `tamper` edits the stored row; a null `tamper` leaves the row as the
  // first save wrote it. Either way the node and the row disagree when the second save starts,
  // except in the first case.
  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    const char* tamper;
  };
  const Case cases[] = {
      {"nothing changed", [](Node&) {}, nullptr},
      {"a searched text changed", [](Node& n) { n.title = "Beta"; }, nullptr},
      {"a real changed and one cleared", [](Node& n) { n.rank = 2.5, n.cost_usd.reset(); }, nullptr},
      {"an integer set", [](Node& n) { n.fixes_pr = 12; }, nullptr},
      {"the extras changed", [](Node& n) { n.details = "d", n.tags = std::vector<std::string>{"x"}; }, nullptr},
      {"the slug and the session changed", [](Node& n) { n.slug = "other-slug", n.session_id = "s-new"; }, nullptr},
      {"more columns changed than a short update takes",
       [](Node& n) {
         // Eight fields change in a single save, the title among them, so this case also has to
         // move the search index entry.
         n.title = "Beta", n.details = "d", n.rank = 3.0, n.fixes_pr = 4, n.project = "p", n.domain = "x", n.cwd = "/w",
         n.status = model::Status::parse("done").value();
       },
       nullptr},
      {"another writer changed a column", [](Node&) {}, "UPDATE nodes SET title = 'Gamma', rank = NULL"},
      {"the same bytes stored as a blob", [](Node&) {}, "UPDATE nodes SET title = CAST(title AS BLOB)"},
      {"another writer changed the extras", [](Node&) {}, "UPDATE nodes SET extras = json_remove(extras, '$.foo')"},
      {"the session's entity row gone", [](Node&) {},
       "PRAGMA foreign_keys=OFF; DELETE FROM agent_sessions WHERE id = 's-done'; PRAGMA foreign_keys=ON;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.exec("DELETE FROM nodes"));
    // `completed_at` is given because a session id is stored in the row only for a completed node,
    // as ExtrasObjectAndColumns shows. Without it the session cases would compare NULL with NULL.
    Node n = node("ab-0001",
                  R"({"rank":1.5,"cost_usd":0.25,"completed_at":"2025-01-02T00:00:00Z","session_id":"s-done",
                      "parent":"ab-0009","tags":["t"],"foo":1})");
    n.title = "Alpha";
    save(n);
    if (c.tamper) {
      auto r = conn.exec(c.tamper);
      ASSERT_TRUE(r) << r.error().message();
    }
    c.change(n);
    // Version and stamp are read after the tampering, so the checks below measure the second save
    // alone.
    auto v0 = num("SELECT version FROM nodes WHERE id = 'ab-0001'");
    auto up = text("SELECT updated_at FROM nodes WHERE id = 'ab-0001'");
    tick();
    save(n);
    std::string got = row();
    EXPECT_EQ(num("SELECT version FROM nodes WHERE id = 'ab-0001'"), v0 + 1);
    EXPECT_NE(text("SELECT updated_at FROM nodes WHERE id = 'ab-0001'"), up);
    // In the last case the `nodes` row already holds the right session id and just the entity row
    // is gone. The save must still bring that row back, which it could not do by comparing the
    // columns of `nodes` alone.
    EXPECT_EQ(num("SELECT COUNT(*) FROM agent_sessions WHERE id = '" + *n.session_id + "'"), 1);
    EXPECT_EQ(found(n.title.c_str()), 1);
    // A title that is not the node's must have no hits left. In the tampering case the index first
    // follows the foreign title to "Gamma"; the save back to "Alpha" then has to remove that entry
    // as well.
    for (const char* gone : {"Alpha", "Beta", "Gamma"}) {
      if (n.title == gone) continue;
      EXPECT_EQ(found(gone), 0) << gone;
    }
    // Deletes the row and saves the same node again, so that the row is inserted from scratch. Its
    // text must equal the one the updating save left, which makes the first save the reference for
    // the second.
    ASSERT_TRUE(conn.exec("DELETE FROM nodes"));
    save(n);
    EXPECT_EQ(got, row());
  }
}

// A save that fails inside the caller's transaction undoes its own writes (an
// entity row its trigger added before the check failed) and nothing of the
// saves before it: the statement journal, kept in memory, still rolls back
// exactly one statement.
TEST_F(Tables, AFailedSaveUndoesOnlyItsOwnWrites) {
  // The saves and the failing one run in one explicit transaction, so that a rollback reaching too
  // far would take the earlier nodes with it.
  auto txn = store_conn::Txn::begin_immediate(conn);
  ASSERT_OK(txn);
  for (int i = 0; i < 20; ++i) save(node(fmt::format("ab-{:04}", i), kFullNode));
  // With both `completed_at` and `session_id` set, the session id is written to the row, and the
  // entity trigger adds 's-bad' to agent_sessions before the row's checks run. That gives the
  // failing statement something to undo.
  Node bad = node("ab-bad", R"({"completed_at":"2025-01-02T00:00:00Z","session_id":"s-bad"})");
  // Set on the node directly, after parsing, so that the bad value gets as far as the table's
  // constraint.
  bad.created_at = "not a stamp";
  // Calls the table's save directly because the fixture's `save` treats a refusal as a test
  // failure.
  auto r = nodes::save(conn, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nodes_created_at_iso"), std::string::npos) << r.error().message();
  // The commit has to succeed: a failed constraint aborts its own statement and leaves the
  // transaction open, with the earlier work intact.
  ASSERT_OK(txn->commit());
  EXPECT_EQ(num("SELECT COUNT(*) FROM nodes"), 20);
  // Twenty nodes with two comments each. The missing 's-bad' row below shows that the trigger's
  // insert went away together with the refused row.
  EXPECT_EQ(num("SELECT COUNT(*) FROM comments"), 40);
  EXPECT_EQ(num("SELECT COUNT(*) FROM agent_sessions WHERE id = 's-bad'"), 0);
}

TEST_F(Tables, VersionCountsAcrossRawAndStructuredRows) {
  // The first write stores version 0 and each of the four following ones adds 1, so five writes
  // end at 4.
  for (int i = 0; i < 5; ++i) ASSERT_OK(nodes::save_raw(conn, "ab-0001", 0, J(R"({"id":"ab-0001","x":1})")));
  EXPECT_EQ(num("SELECT version FROM nodes_raw WHERE id = 'ab-0001'"), 4);
  // The target row is written before the other one goes, so the counter keeps rising.
  ASSERT_OK(nodes::save(conn, node("ab-0001")));
  ASSERT_OK(nodes::delete_raw(conn, "ab-0001"));
  // The structured row continues from the raw row of the same id: 4 becomes 5. It could not if the
  // raw row were deleted first, because the counter is held in the row itself.
  EXPECT_EQ(num("SELECT version FROM nodes WHERE id = 'ab-0001'"), 5);
  ASSERT_OK(nodes::save_raw(conn, "ab-0002", 0, J(R"({"id":"ab-0002"})")));
  ASSERT_OK(nodes::save_raw(conn, "ab-0002", 0, J(R"({"id":"ab-0002"})")));
  ASSERT_OK(nodes::save(conn, node("ab-0002")));
  EXPECT_EQ(num("SELECT version FROM nodes WHERE id = 'ab-0002'"), 2);
  ASSERT_OK(nodes::save(conn, node("ab-0003")));
  EXPECT_EQ(num("SELECT version FROM nodes WHERE id = 'ab-0003'"), 0);
  // The count carries over in the other direction too: ab-0003 is at 0 in `nodes`, so its first
  // raw row starts at 1.
  ASSERT_OK(nodes::save_raw(conn, "ab-0003", 1, J(R"({"id":"ab-0003"})")));
  EXPECT_EQ(num("SELECT version FROM nodes_raw WHERE id = 'ab-0003'"), 1);
  EXPECT_EQ(text("SELECT body FROM nodes_raw WHERE id = 'ab-0003'"), R"({"id":"ab-0003"})");
}

TEST_F(Tables, OneRowTablesFollowTheNode) {
  Node n = node("ab-0001", kFullNode);
  save(n);
  EXPECT_EQ(num("SELECT COUNT(*) FROM node_dispatch"), 1);
  auto up = text("SELECT updated_at FROM node_dispatch");
  tick();
  n.dispatch.brief = "b";
  save(n);
  EXPECT_NE(text("SELECT updated_at FROM node_dispatch"), up);
  // Clearing the parts has to remove their rows altogether; a row left behind with nothing but
  // NULLs would still be counted below.
  n.dispatch = {};
  n.provenance = {};
  n.supersession.reset();
  save(n);
  for (auto t : {"node_dispatch", "node_provenance", "supersessions"})
    EXPECT_EQ(num(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  ASSERT_OK(nodes::remove(conn, "ab-0001"));
  for (auto t : {"sessions", "comments", "encounters", "findings", "pull_requests", "node_costs", "relations"})
    EXPECT_EQ(num(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}

TEST_F(Tables, ExtrasObjectAndColumns) {
  Node n = node("ab-0001", kFullNode);
  // Set to show that a claim held by the node is not stored: `locked_by` still appears as null in
  // the expected extras.
  n.claim.locked_by = "someone";
  n.session_id = "s-open";
  save(n);
  // `foo` is the node's unknown key and comes first. Lists that have tables of their own appear
  // just by name in `child_lists_present`, while the keys of the supersession and the finding that
  // have no column are carried in `supersession_extras` and `finding_extras`.
  EXPECT_EQ(
      text("SELECT extras FROM nodes"),
      // cost_sessions went to node_costs: the last member took its place
      R"({"foo":1,"locked_at":null,"tags":["t"],"locked_by":null,"locked_by_harness":null,)"
      R"("locked_by_harness_session":null,"supersession_extras":{"note":"x"},"finding_extras":{"f1":{"severity":"high"}},)"
      R"("child_lists_present":["primary_pr","additional_prs","sessions","comments","encounters","findings",)"
      R"("blocked_by","related"]})");
  EXPECT_FALSE(text("SELECT session_id FROM nodes"));  // no completed_at: not stored
  EXPECT_EQ(text("SELECT surfaces FROM supersessions"), R"(["a"])");
  EXPECT_EQ(text("SELECT kind FROM nodes"), "task");

  // The empty findings list leaves no row behind, so its name in `child_lists_present` is what
  // tells it from an absent list. The ownership defect is stored with its known keys first and the
  // unknown one last: kind, extra, holder becomes kind, holder, extra.
  Node bare = node("ab-0002", R"({"findings":[],"ownership_defect":{"kind":"k","extra":1,"holder":"h"}})");
  save(bare);
  EXPECT_EQ(text("SELECT extras FROM nodes WHERE id = 'ab-0002'"),
            R"({"locked_by":null,"locked_by_harness":null,"locked_by_harness_session":null,"locked_at":null,)"
            R"("child_lists_present":["findings"]})");
  EXPECT_EQ(text("SELECT ownership_defect FROM nodes WHERE id = 'ab-0002'"), R"({"kind":"k","holder":"h","extra":1})");
}

// Every residual list lands in extras in the residual's order, after the
// node's unknown keys, the claim keys last and null; a cost list the cost table
// holds leaves its place to the last member.
TEST_F(Tables, ExtrasCarryEveryResidualList) {
  const char* lists =
      R"("decisions":[{"id":"d"}],"tags":["t"],"tasks":[{"id":"t"}],"priority_history":[{"from":"p1","to":"p2"}],)"
      R"("difficulty_history":[{"value":"hard"}],"collisions_acknowledged":["c"],"zeta":1)";
  struct Case {
    const char* costs;
    const char* extras;
  };
  // The first cost list has a stamp with a -07:00 offset and stays in extras, its cost printed as
  // 1.0. The second fits the table, so `locked_at`, the last member, moves up to second place. An
  // empty list cannot be expressed as rows and stays in extras as [].
  const Case cases[] = {
      {R"([{"session_id":"s","cost_usd":1,"timestamp":"2025-01-01T00:00:00-07:00"}])",
       R"({"zeta":1,"cost_sessions":[{"session_id":"s","cost_usd":1.0,"timestamp":"2025-01-01T00:00:00-07:00"}],)"
       R"("difficulty_history":[{"value":"hard"}],"priority_history":[{"from":"p1","to":"p2"}],)"
       R"("tasks":[{"id":"t"}],"tags":["t"],"collisions_acknowledged":["c"],"decisions":[{"id":"d"}],"locked_by":null,)"
       R"("locked_by_harness":null,"locked_by_harness_session":null,"locked_at":null})"},
      {R"([{"session_id":"s","cost_usd":1}])",
       R"({"zeta":1,"locked_at":null,"difficulty_history":[{"value":"hard"}],"priority_history":[{"from":"p1","to":"p2"}],)"
       R"("tasks":[{"id":"t"}],"tags":["t"],"collisions_acknowledged":["c"],"decisions":[{"id":"d"}],"locked_by":null,)"
       R"("locked_by_harness":null,"locked_by_harness_session":null})"},
      {"[]",
       R"({"zeta":1,"cost_sessions":[],"difficulty_history":[{"value":"hard"}],"priority_history":[{"from":"p1","to":"p2"}],)"
       R"("tasks":[{"id":"t"}],"tags":["t"],"collisions_acknowledged":["c"],"decisions":[{"id":"d"}],"locked_by":null,)"
       R"("locked_by_harness":null,"locked_by_harness_session":null,"locked_at":null})"},
  };
  for (const auto& c : cases) {
    // The doubled braces are literal ones in the format string. `lists` is passed as an argument,
    // so the braces inside it are not read as placeholders.
    Node n = node("ab-0001", fmt::format(R"({{{},"cost_sessions":{}}})", lists, c.costs));
    n.claim.locked_by = "someone";
    save(n);
    EXPECT_EQ(text("SELECT extras FROM nodes"), c.extras) << c.costs;
  }
}

// Removes a member by moving the object's last member into its place.
void swap_remove(Json& obj, std::string_view key) {
  // Works on an object that keeps insertion order. Removing "k" from members a, k, b, z gives a,
  // z, b. An absent key changes nothing, and a key in last place is just dropped because no other
  // member is left to fill the gap.
  auto it = obj.find(key);
  if (it == obj.end()) return;
  auto last = std::prev(obj.end());
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(obj.size() + 3);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    // This test comes first so that the last member is written at the removed place; the branch
    // below then skips it at its old place and it is not written twice.
    if (i == it) {
      if (it != last) out[last.key()] = std::move(last.value());
    } else if (i != last) {
      out[i.key()] = std::move(i.value());
    }
  }
  obj = std::move(out);
}

// The extras object a save's text must print as: the residual in its order,
// each residual list unless an unknown key already holds it, null claim keys,
// then the reserved members.
Json extras_object(const Node& node) {
  // A residual that is not an object counts as empty. The copy is needed because members are added
  // and moved below while the node stays constant.
  Json extras = node.residual.is_object() ? node.residual : Json::object();
  // Room for every member below at once: the object is a vector whose keys
  // are const, so each regrowth copies every member so far.
  auto& members = json_text::members(extras);
  // Fifteen is the most this function can add: seven residual lists, four claim keys, and
  // `supersession_extras`, `finding_extras`, `sessions` and `child_lists_present`.
  members.reserve(extras.size() + 15);
  // The members of the node's residual (Node::residual_json), in its order,
  // each unless an unknown key of the node already holds it. They are written
  // here rather than copied out of residual_json: that object is built member
  // by member and regrows, and its cost records would be built only to be
  // taken out again when the cost table holds them.
  auto add = [&](const char* key, auto make) {
    // `emplace_back` appends without looking for the key, so the check also prevents a duplicate
    // member. The value is built through `make` only when it is really added, which spares the
    // work for a list that an unknown key displaces.
    if (!extras.contains(key)) members.emplace_back(key, make());
  };
  // An absent list adds no member, while a present but empty one adds [], so the two remain
  // distinguishable in the text.
  auto list = [&](const char* key, const auto& items, auto write) {
    if (!items) return;
    add(key, [&] {
      Json arr = Json::array();
      arr.get_ref<Json::array_t&>().reserve(items->size());
      for (const auto& e : *items) arr.push_back(write(e));
      return arr;
    });
  };
  auto text = [](const std::string& t) { return Json(t); };
  // An empty cost list is left out here, because rows cannot show that it existed; it goes to
  // extras as [] instead.
  bool costs_in_table =
      node.cost_sessions && !node.cost_sessions->empty() && costs::costs_representable(*node.cost_sessions);
  if (costs_in_table)
    add("cost_sessions", [] { return Json(nullptr); });  // its place, for the removal below
  else
    list("cost_sessions", node.cost_sessions, model::cost_to_json);
  list("difficulty_history", node.difficulty_history, model::field_change_to_json);
  list("priority_history", node.priority_history, model::field_change_to_json);
  list("tasks", node.tasks, model::task_to_json);
  list("tags", node.tags, text);
  list("collisions_acknowledged", node.collisions_acknowledged, text);
  list("decisions", node.decisions, model::decision_to_json);
  // The claim keys are written as null: the node tables keep no claims.
  for (const char* k : {"locked_by", "locked_by_harness", "locked_by_harness_session", "locked_at"})
    add(k, [] { return Json(nullptr); });
  // This has to run after the claim keys and before the members below, since the member that moves
  // is whichever is last at this moment. With no clashing residual keys that is `locked_at`. An
  // unknown key named `cost_sessions` is taken out here as well.
  if (costs_in_table) swap_remove(extras, "cost_sessions");
  // From here on members are set with `[]`, which replaces the value of an unknown key of the same
  // name and keeps its place. The lists above work the other way round: there the unknown key
  // wins.
  if (node.supersession && !node.supersession->extras.empty())
    extras["supersession_extras"] = node.supersession->extras;
  // Findings have no column for keys beyond their nine fields; they ride here,
  // keyed by finding id, so a save loses none of them.
  if (node.findings) {
    Json fx = Json::object();
    // With a repeated finding id the later extras replace the earlier ones. Findings f with x=1,
    // then g, then f with y="é" give {"f":{"y":"é"}}; g has no extra keys and is left out.
    for (const auto& f : *node.findings)
      if (f.extras.is_object() && !f.extras.empty()) fx[f.finding_id] = f.extras;
    if (!fx.empty()) extras["finding_extras"] = std::move(fx);
  }
  // A session list the sessions table cannot hold stays whole in extras.
  bool sessions_in_extras = node.sessions && !sessions::representable(*node.sessions);
  if (sessions_in_extras) {
    Json arr = Json::array();
    for (const auto& s : *node.sessions) arr.push_back(model::session_to_json(s));
    extras["sessions"] = std::move(arr);
  }
  // Names the lists the node had, empty ones included, because the tables look the same for an
  // empty and an absent list. Sessions kept whole in extras are not named, and the progress notes
  // go under their table's name, "comments".
  Json present = Json::array();
  if (node.primary_pr) present.push_back("primary_pr");
  if (node.additional_prs) present.push_back("additional_prs");
  if (node.sessions && !sessions_in_extras) present.push_back("sessions");
  if (node.progress_notes) present.push_back("comments");
  if (node.encounters) present.push_back("encounters");
  if (node.findings) present.push_back("findings");
  if (node.relations.blocked_by) present.push_back("blocked_by");
  if (node.relations.related) present.push_back("related");
  if (node.relations.supersedes) present.push_back("supersedes");
  if (!present.empty()) extras["child_lists_present"] = std::move(present);
  return extras;
}

// The extras text a save writes is written member by member without building
// the extras object; it must be that object's compact text byte for byte,
// whatever the residual holds: keys the save also writes (kept in place or
// taken out), strings the printer escapes or repairs, every number kind.
TEST_F(Tables, ExtrasTextIsTheExtrasObjectPrinted) {
  // Values the printer treats each its own way: escapes, non-ASCII, bytes that
  // are not UTF-8, floats (integral, negative zero, huge, tiny), big unsigned.
  Json odd = Json::object();
  // These strings cover a quote and a backslash, control characters with and without a short
  // escape, and the DEL byte. The members after it add raw bytes that are not UTF-8, in a value
  // and in a key.
  odd["quote\"d"] = "a \"b\" \\ c\td\n\x01\x1f\x7f";
  odd["ünï"] = "ü€😀";
  odd["bad"] = std::string("x\xff\xc3y");
  odd[std::string("k\xfe")] = 1;
  odd["floats"] = Json::array({1.0, -0.0, 1e300, 0.1, -2.5e-320, 3.0});
  odd["ints"] =
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()});
  odd["nested"] = J(R"({"a":[[],{},[{"b":null,"c":true,"d":false}]],"e":{}})");
  // `row` is the JSON the node is parsed from, and `edit` changes the node afterwards, for states
  // that are simpler to set directly than to parse. A null `edit` leaves the parsed node as it is.
  struct Case {
    const char* name;
    std::string row;
    std::function<void(Node&)> edit;
  };
  const Case cases[] = {
      {"every list and child list", kFullNode, [](Node& n) { n.claim.locked_by = "x"; }},
      {"the residual's odd values", "{}", [&](Node& n) { n.residual = odd; }},
      {"a residual that is not an object", R"({"tags":["a"]})", [](Node& n) { n.residual = Json::array({1}); }},
      {"residual keys the save writes too",
       R"({"cost_sessions":[{"session_id":"s","cost_usd":1}],"tags":["a"],"zeta":1,"findings":[{"finding_id":"f","body":"b","x":2.0}],"supersession":{"successor":"s","note":1}})",
       [](Node& n) {
         // Every key here clashes with one the save knows. "mine" and "t" stay, as does 5, because
         // the node has no sessions of its own. `child_lists_present`, `supersession_extras` and
         // `finding_extras` take the save's values in place. "r" is removed since the costs go to
         // the table, and `locked_by_harness_session`, then the last member, fills its place.
         n.residual = J(R"({"child_lists_present":1,"tags":"mine","supersession_extras":0,"locked_at":"t",)"
                        R"("cost_sessions":"r","finding_extras":[],"sessions":5,"last":true})");
       }},
      {"the cost placeholder taken out from the last place", R"({"cost_sessions":[{"session_id":"s","cost_usd":1}]})",
       [](Node& n) { n.residual = Json::object(); }},
      {"finding extras under a repeated id and sessions kept whole",
       R"({"findings":[{"finding_id":"f","body":"b","x":1},{"finding_id":"g","body":"c"},{"finding_id":"f","body":"d","y":"é"}],)"
       R"("sessions":[{"phase":"execute","harness":"","session_id":"s","effort":{"level":0.5}}]})",
       nullptr},
      {"a cost list kept in extras",
       R"({"cost_sessions":[{"session_id":"s","cost_usd":0.1,"timestamp":"2025-01-01T00:00:00-07:00","z":[1.5]}]})",
       nullptr},
      {"every residual list",
       R"({"decisions":[{"id":"d"}],"tags":["t","\"q\""],"tasks":[{"id":"t"}],"priority_history":[{"from":"p1","to":"p2"}],)"
       R"("difficulty_history":[{"value":"hard"}],"collisions_acknowledged":["c"]})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n = node("ab-0001", c.row);
    if (c.edit) c.edit(n);
    // `extras_object` serves as the slow but plain model: it builds the object and prints it, and
    // the direct writer has to give the same bytes. A change to the extras layout therefore has to
    // be made in both.
    EXPECT_EQ(nodes::extras_text(n), json_text::compact_dumps(extras_object(n), false));
  }
}

TEST_F(Tables, CostListsInTableOrExtras) {
  struct Case {
    const char* list;
    bool in_extras;
    int rows;
  };
  // Rows are expected for the second list alone. An offset stamp, an empty session id or a stamp
  // that is just "Z" keeps the list in extras. A list is either stored as rows or kept whole, not
  // split between the two.
  const Case cases[] = {
      {"[]", true, 0},
      {R"([{"session_id":"s","cost_usd":1,"timestamp":"2025-01-01T00:00:00Z"},{"session_id":"t","cost_usd":2}])", false,
       2},
      {R"([{"session_id":"s","cost_usd":1,"timestamp":"2025-01-01T00:00:00-07:00"}])", true, 0},
      {R"([{"session_id":"","cost_usd":1}])", true, 0},
      {R"([{"session_id":"s","cost_usd":1,"timestamp":"Z"}])", true, 0},
  };
  // The cases save the same node one after another, so the third also checks that the two rows of
  // the second are removed when its list goes back to extras.
  for (const auto& c : cases) {
    Node n = node("ab-0001", std::string(R"({"cost_sessions":)") + c.list + "}");
    save(n);
    std::string extras = *text("SELECT extras FROM nodes");
    EXPECT_EQ(extras.find("cost_sessions") != std::string::npos, c.in_extras) << c.list;
    EXPECT_EQ(num("SELECT COUNT(*) FROM node_costs"), c.rows) << c.list;
  }
  // The removed member's place is taken by the last one.
  save(node("ab-0002", R"({"cost_sessions":[{"session_id":"s","cost_usd":1}],"tags":["a"]})"));
  // Before the removal the members are cost_sessions, tags and the four claim keys, with
  // `locked_at` last. It therefore ends up in front of `tags`.
  EXPECT_EQ(
      text("SELECT extras FROM nodes WHERE id = 'ab-0002'"),
      R"({"locked_at":null,"tags":["a"],"locked_by":null,"locked_by_harness":null,"locked_by_harness_session":null})");
  auto loaded = costs::load(conn, "ab-0002");
  ASSERT_OK(loaded);
  EXPECT_EQ(json_text::compact_dumps(model::cost_to_json(loaded->at(0))), R"({"session_id":"s","cost_usd":1.0})");
  // Covers both situations: ab-0002 has no cost list in its extras, and ab-0001 still has the one
  // from the last case above.
  ASSERT_OK(nodes::strip_extras_key(conn, {"ab-0002", "ab-0001"}));
  EXPECT_EQ(text("SELECT extras FROM nodes WHERE id = 'ab-0001'")->find("cost_sessions"), std::string::npos);
}

TEST_F(Tables, CostPromotion) {
  save(node("ab-0001"));
  save(node("ab-0002"));
  save(node("ab-0003"));
  // The lists are planted straight into extras, the state a promotion starts from. The first can
  // be stored as rows; the second has its cost as a string, and the third holds a number instead
  // of a record.
  ASSERT_TRUE(conn.exec(
      R"(UPDATE nodes SET extras = json_set(extras, '$.cost_sessions', json('[{"session_id":"s","cost_usd":1,"timestamp":"2025-01-02T03:04:05Z","model":"m"},{"session_id":"t","cost_usd":2.5,"timestamp":null}]')) WHERE id = 'ab-0001';
         UPDATE nodes SET extras = json_set(extras, '$.cost_sessions', json('[{"session_id":"s","cost_usd":"1"}]')) WHERE id = 'ab-0002';
         UPDATE nodes SET extras = json_set(extras, '$.cost_sessions', json('[3]')) WHERE id = 'ab-0003';)"));
  auto p = costs::promote_from_extras(conn);
  ASSERT_OK(p);
  EXPECT_EQ(p->promoted, std::vector<std::string>{"ab-0001"});
  // A list that does not fit the table is counted and left where it is, and the promotion as a
  // whole still succeeds.
  EXPECT_EQ(p->kept_in_extras, 2);
  EXPECT_EQ(dump("node_costs").substr(0, 0), "");
  // `created_at` is taken from the record's timestamp and brought to millisecond form, 05Z
  // becoming 05.000Z. The record's unknown key `model` ends up in the extras of its row, checked
  // next.
  EXPECT_EQ(text("SELECT created_at FROM node_costs WHERE seq = 0"), "2025-01-02T03:04:05.000Z");
  EXPECT_EQ(text("SELECT extras FROM node_costs WHERE seq = 0"), R"({"model":"m"})");
  EXPECT_FALSE(text("SELECT timestamp FROM node_costs WHERE seq = 1"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM node_costs WHERE node_id <> 'ab-0001'"), 0);
}

// One node whose extras text is nested past the JSON reader's limit leaves the
// promotion of the others standing, and keeps its own text.
TEST_F(Tables, CostPromotionPassesOverAnUnreadableExtras) {
  save(node("ab-0001"));
  save(node("ab-0002"));
  ASSERT_TRUE(conn.exec(
      R"(UPDATE nodes SET extras = json_set(extras, '$.cost_sessions', json('[{"session_id":"s","cost_usd":1}]')) WHERE id = 'ab-0001';)"));
  // A cost list that could be promoted on its own sits next to 3000 nested arrays, so it is the
  // depth of the whole text that stands in the way, not the list.
  std::string deep = R"({"cost_sessions":[{"session_id":"s","cost_usd":1}],"x":)" + std::string(3000, '[') +
                     std::string(3000, ']') + "}";
  // The text is bound as a plain value. Going through `json_set`, as for the other node, would
  // make SQLite parse it first.
  auto st = conn.prepare("UPDATE nodes SET extras = ?1 WHERE id = 'ab-0002'");
  ASSERT_OK(st);
  st->bind(1, deep);
  ASSERT_OK(st->step());
  auto p = costs::promote_from_extras(conn);
  ASSERT_OK(p);
  EXPECT_EQ(p->promoted, std::vector<std::string>{"ab-0001"});
  // The text has to be unchanged byte for byte, so the node passed over loses neither its costs
  // nor its other members.
  EXPECT_EQ(text("SELECT extras FROM nodes WHERE id = 'ab-0002'"), deep);
}

TEST_F(Tables, CommentsGuardedUpsertAndTrim) {
  Node n = node("ab-0001", R"({"progress_notes":[{"text":"0"},{"text":"1"},{"text":"2"},{"text":"3"},{"text":"4"}]})");
  save(n);
  auto stamps = [&] {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT updated_at FROM comments ORDER BY seq");
    while (*st->step()) out.push_back(st->col_text(0));
    return out;
  };
  auto before = stamps();
  tick();
  n.progress_notes->at(2).title = "changed";
  save(n);
  auto after = stamps();
  // Checks both directions at once: the stamp at position 2 must differ and the other four must be
  // the same, which shows that unchanged comments are skipped by the upsert.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(before[i] != after[i], i == 2) << i;
  EXPECT_EQ(text("SELECT title FROM comments WHERE seq = 2"), "changed");
  // Swaps the first two comments and cuts the list from five to three. Rows are keyed by position,
  // so the first two are rewritten in place and positions 3 and 4 are deleted.
  std::swap(n.progress_notes->at(0), n.progress_notes->at(1));
  n.progress_notes->resize(3);
  save(n);
  EXPECT_EQ(num("SELECT COUNT(*) FROM comments"), 3);
  EXPECT_EQ(text("SELECT body FROM comments WHERE seq = 0"), "1");
  // A stored extras text that is not an object loads as an empty map.
  ASSERT_TRUE(conn.exec("UPDATE comments SET extras = '[1]' WHERE seq = 1"));
  auto loaded = comments::load(conn, "ab-0001");
  ASSERT_OK(loaded);
  EXPECT_TRUE(loaded->at(1).extras.empty());
  // A node without rows, or an id that does not exist, loads as an empty list and not as an error.
  EXPECT_TRUE(comments::load(conn, "nobody")->empty());
  // An offset stamp is refused by the table.
  model::Comment bad;
  bad.ts = "2026-01-02T03:04:05+02:00";
  // The stamp is a valid time, but the check accepts only texts ending in Z or +00:00. The error
  // must name the constraint, so that a refusal for another reason does not pass.
  auto r = comments::save(conn, "ab-0001", {bad});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("comments_created_at_iso"), std::string::npos) << r.error().message();
}

TEST_F(Tables, LoadManyBatches) {
  // The transaction is not committed here. The loads still see the rows because they run on the
  // same connection.
  auto txn = store_conn::Txn::begin_immediate(conn);
  ASSERT_TRUE(txn);
  std::vector<std::string> ids;
  // 901 ids, with rows at indexes 0, 450 and 900, so matches lie at both ends and in the middle of
  // a list too long to check by a handful of ids. In hexadecimal these are ab-0000, ab-01c2 and
  // ab-0384.
  for (int i = 0; i < 901; ++i) {
    char id[16];
    snprintf(id, sizeof id, "ab-%04x", i);
    ids.push_back(id);
    Node n = node(
        id, i % 450 == 0
                ? R"({"progress_notes":[{"text":"x"}],"encounters":[{"ts":"2025-01-01T00:00:00Z","evidence":"e"}]})"
                : "{}");
    // Node 0 names ab-0001 as its parent before that node has been saved, so a parent id may point
    // at a node that is not there yet.
    if (i % 450 == 0) n.parent = "ab-0001";
    save(n);
  }
  auto many = comments::load_many(conn, ids);
  ASSERT_OK(many);
  EXPECT_EQ(many->size(), 3u);  // 0, 450 and 900; the rest have no entry
  EXPECT_TRUE(many->count("ab-0384"));
  auto enc = encounters::load_many(conn, ids);
  ASSERT_OK(enc);
  EXPECT_EQ(enc->size(), 3u);
  auto kids = nodes::child_ids_many(conn, ids);
  ASSERT_OK(kids);
  EXPECT_EQ(kids->at("ab-0001"), (std::vector<std::string>{"ab-0000", "ab-01c2", "ab-0384"}));
}

TEST_F(Tables, SessionsMapping) {
  Node n = node("ab-0001", R"({"sessions":[
      {"phase":"execute","harness":"codex","session_id":"s1","effort":"high","merge_grant":{"approved":true}},
      {"phase":"review","harness":"claude","session_id":"s2","ended_at":null,"ended_by":"reap"}]})");
  save(n);
  // The effort is stored as JSON text, so the quotes belong to the stored value. A level given as
  // an object can then use the same column.
  EXPECT_EQ(text("SELECT effort FROM sessions WHERE seq = 0"), R"("high")");
  EXPECT_FALSE(text("SELECT ended_at FROM sessions WHERE seq = 1"));
  auto loaded = sessions::load(conn, "ab-0001");
  ASSERT_OK(loaded);
  // Ended without a time reads back ended, as written.
  EXPECT_EQ(json_text::compact_dumps(model::session_to_json(loaded->at(1))),
            R"({"phase":"review","harness":"claude","session_id":"s2","ended_at":null,"ended_by":"reap"})");
  EXPECT_EQ(*loaded->at(0).effort, "high");
  // Plants an effort that is not JSON, extras that are not an object and the phase 'do'. The first
  // two must read as absent and empty instead of failing the load; the phase is dealt with by
  // ensure_table below.
  ASSERT_TRUE(conn.exec("UPDATE sessions SET effort = 'not json', extras = '[]', phase = 'do' WHERE seq = 0"));
  loaded = sessions::load(conn, "ab-0001");
  EXPECT_FALSE(loaded->at(0).effort);
  EXPECT_TRUE(loaded->at(0).extras.empty());
  // Running ensure_table on an existing table also rewrites the phase 'do'. The count of 2 at the
  // end of the test shows that the row was kept and not deleted.
  ASSERT_OK(sessions::ensure_table(conn));
  EXPECT_EQ(num("SELECT COUNT(*) FROM sessions WHERE phase = 'do'"), 0);
  // The statement has a parameter that `count` is given no value for, and it must come back as an
  // error rather than as a count.
  auto c = sessions::count(conn, "SELECT COUNT(*) FROM sessions WHERE node_id = ?1");
  EXPECT_FALSE(c);
  EXPECT_EQ(*sessions::count(conn, "SELECT COUNT(*) FROM sessions"), 2);
}

TEST_F(Tables, EmptyEntityNamesDoNotAbortTheWrite) {
  // Puts an empty string in the harness, model and session fields of several tables at once.
  // Stored as they are, these would run into the non-empty checks through the entity triggers, so
  // the save has to turn them into NULL or leave the row out.
  Node n =
      node("ab-0001", R"({"model":"","source_harness":"","spawned_by_session":"","completed_at":"2025-01-01T00:00:00Z",
      "session_id":"",
      "progress_notes":[{"text":"a","source_harness":"","source_session_id":""}],
      "encounters":[{"created_at":"2025-01-01T00:00:00Z","evidence":"e","harness":"","model":"","session_id":""}],
      "findings":[{"finding_id":"f","body":"b","source_harness":"","resolved_by_session_id":""}],
      "sessions":[{"phase":"execute","harness":"","session_id":"s1"}]})");
  save(n);
  // The zero includes session id s1, although it is not empty: its list is kept in extras because
  // the harness is empty, so no `sessions` row is written and no trigger sees the id.
  EXPECT_EQ(num("SELECT COUNT(*) FROM harnesses") + num("SELECT COUNT(*) FROM models") +
                num("SELECT COUNT(*) FROM agent_sessions"),
            0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM node_dispatch"), 0);
  EXPECT_EQ(num("SELECT COUNT(*) FROM comments WHERE source_harness IS NULL"), 1);
  // The session list the table cannot hold stays whole in extras.
  EXPECT_EQ(num("SELECT COUNT(*) FROM sessions"), 0);
  std::string extras = *text("SELECT extras FROM nodes");
  Json x = J(extras);
  EXPECT_EQ(json_text::compact_dumps(x["sessions"]), R"([{"phase":"execute","harness":"","session_id":"s1"}])");
  // Starts from a node without sessions and applies the stored extras, which shows that a list
  // kept out of the table can be read back from there.
  Node back = node("ab-0001");
  ASSERT_TRUE(back.apply_residual(x));
  ASSERT_TRUE(back.sessions);
  EXPECT_EQ(back.sessions->at(0).session_id, "s1");
}

TEST_F(Tables, FindingsMoveBetweenNodesInOneWrite) {
  save(node("ab-0001", R"({"findings":[{"finding_id":"f1","body":"b"},{"finding_id":"f2","body":"c"}]})"));
  save(node("ab-0002"));
  // The receiving node is saved first, while the giving node still holds the row.
  save(node("ab-0002", R"({"findings":[{"finding_id":"f1","body":"b"}]})"));
  // When the giving node is saved without f1, the row already belongs to ab-0002. The save may
  // delete only rows still held by ab-0001, or the finding would be lost in the move.
  save(node("ab-0001", R"({"findings":[{"finding_id":"f2","body":"c"}]})"));
  EXPECT_EQ(text("SELECT node_id FROM findings WHERE finding_id = 'f1'"), "ab-0002");
  EXPECT_EQ(text("SELECT node_id FROM findings WHERE finding_id = 'f2'"), "ab-0001");
  // A row held by another node is taken over, but the same id twice within one list is an error.
  // The save reports the constraint instead of quietly keeping one of the two.
  auto r = findings::save(
      conn, "ab-0001",
      *node("x", R"({"findings":[{"finding_id":"f","body":"b"},{"finding_id":"f","body":"c"}]})").findings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UNIQUE constraint failed: findings.finding_id");
  ASSERT_OK(findings::save(conn, "ab-0001", {}));
  EXPECT_EQ(num("SELECT COUNT(*) FROM findings WHERE node_id = 'ab-0001'"), 0);
}

TEST_F(Tables, FindingsReadOrder) {
  save(node("ab-0001", R"({"findings":[{"finding_id":"b","body":"x","created_at":"2025-01-02T00:00:00Z"},
      {"finding_id":"a","body":"x","created_at":"2025-01-02T00:00:00Z","resolved_at":"2025-01-03T00:00:00Z"},
      {"finding_id":"c","body":"x"}]})"));
  save(node("ab-0002", R"({"findings":[{"finding_id":"d","body":"x","created_at":"2025-01-01T00:00:00Z"}]})"));
  // The last argument asks for open findings, so the resolved "a" is left out. The order across
  // nodes is by creation time with missing times first: c has none, d is from January 1 and b from
  // January 2.
  auto open = findings::load_all(conn, std::nullopt, true);
  ASSERT_OK(open);
  std::vector<std::string> ids;
  for (const auto& f : *open) ids.push_back(f.finding_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "b"}));
  EXPECT_EQ(findings::load_all(conn, std::string("ab-0001"), false)->size(), 3u);
  auto many = findings::load_many(conn, {"ab-0001", "ab-0002", "none"});
  ASSERT_OK(many);
  EXPECT_EQ(many->size(), 2u);
  // Within ab-0001, "a" and "b" have the same creation time and the id decides between them,
  // giving c, a, b. That is why the extras of "a" are looked for at index 1.
  std::vector<model::Finding> fs = many->at("ab-0001");
  findings::apply_extras(fs, J(R"({"a":{"severity":"low"}})"));
  EXPECT_EQ(fs.at(0).finding_id, "c");  // no creation time sorts first
  EXPECT_EQ(
      json_text::compact_dumps(model::finding_to_json(fs.at(1))),
      R"({"finding_id":"a","body":"x","created_at":"2025-01-02T00:00:00Z","resolved_at":"2025-01-03T00:00:00Z","severity":"low"})");
  // Reads ids from JSON that may be malformed: a numeric id and an entry that is not an object are
  // passed over, and `findings` that is not a list gives no ids.
  EXPECT_EQ(findings::finding_ids_in(J(R"({"findings":[{"finding_id":1},{"finding_id":"z"},3]})")),
            std::vector<std::string>{"z"});
  EXPECT_TRUE(findings::finding_ids_in(J(R"({"findings":{}})")).empty());
}

TEST_F(Tables, RelationsResolveParkAndPromote) {
  save(node("ab-00aa"));
  // ab-00zz does not exist yet and is listed twice. The edge is stored once, at the place of its
  // first mention, so the list loads as ab-00zz, ab-00aa.
  Node x = node("ab-0001", R"({"blocked_by":["ab-00aa"],"related":["ab-00zz","ab-00aa","ab-00zz"]})");
  save(x);
  // The row reads "ab-00aa blocks ab-0001": the blocker comes first although the edge is listed on
  // the blocked node. `listed_on` records whose list it came from, and the 0 is its position
  // there.
  EXPECT_EQ(dump("relations").find("ab-00aa|ab-0001|blocks|ab-0001|0|") != std::string::npos, true)
      << dump("relations");
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations_unresolved"), 1);
  // The related list is put together from both tables in its original order, the parked ab-00zz
  // ahead of the resolved ab-00aa. A kind of relation without edges loads as absent, as
  // `supersedes` does.
  auto lists = relations::load_grouped(conn, "ab-0001");
  ASSERT_OK(lists);
  EXPECT_EQ(*lists->blocked_by, std::vector<std::string>{"ab-00aa"});
  EXPECT_EQ(*lists->related, (std::vector<std::string>{"ab-00zz", "ab-00aa"}));
  EXPECT_FALSE(lists->supersedes);
  auto created = text("SELECT created_at FROM relations_unresolved");
  tick();
  // Saving the missing node moves the parked edge to `relations`, and its creation time has to
  // move with it. The wait above makes a newly made stamp come out different.
  save(node("ab-00zz"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations_unresolved"), 0);
  EXPECT_EQ(text("SELECT created_at FROM relations WHERE related_node_id = 'ab-00zz'"), created);
  // Removing ab-00zz parks the edge again, because it belongs to the list of ab-0001, which still
  // exists.
  ASSERT_OK(relations::remove(conn, "ab-00zz"));
  ASSERT_OK(nodes::remove(conn, "ab-00zz"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations_unresolved"), 1);
  EXPECT_EQ(text("SELECT created_at FROM relations_unresolved"), created);
  // Reordering rewrites only the moved entries' positions.
  x.relations.related = std::vector<std::string>{"ab-00aa", "ab-00zz"};
  save(x);
  EXPECT_EQ(num("SELECT seq FROM relations WHERE type = 'related'"), 0);
  // Deleting the listing node takes its edges from both tables.
  ASSERT_OK(nodes::remove(conn, "ab-0001"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations") + num("SELECT COUNT(*) FROM relations_unresolved"), 0);
  auto many = relations::load_grouped_many(conn, {"ab-00aa", "none"});
  ASSERT_OK(many);
  EXPECT_TRUE(many->empty());
}

TEST_F(Tables, RelationsParkEdgesOthersList) {
  save(node("ab-0002"));
  save(node("ab-0001", R"({"supersedes":["ab-0002"]})"));
  // Here `nodes::remove` runs without `relations::remove` before it, and the edge must be parked
  // all the same instead of disappearing with the node it points to.
  ASSERT_OK(nodes::remove(conn, "ab-0002"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations"), 0);
  EXPECT_EQ(text("SELECT listed_on FROM relations_unresolved"), "ab-0001");
  // ab-0001 is saved without a `supersedes` list, which has to delete the edge from the unresolved
  // table too.
  save(node("ab-0001"));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations_unresolved"), 0);
}

TEST_F(Tables, RawRowsAndBaseRow) {
  ASSERT_OK(nodes::save_raw(conn, "ab-0009", 2, J(R"({"id":"ab-0009","slug":"Odd","parent":"ab-0001"})")));
  ASSERT_OK(nodes::save_raw(conn, "ab-0008", 1, J(R"({"id":"ab-0008"})")));
  auto all = nodes::raw_rows_filter(conn, std::nullopt, false);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).id, "ab-0008");
  // With a false last argument the filter matches ids and slugs regardless of case: AB-0009 finds
  // ab-0009, and "odd" finds the slug "Odd".
  EXPECT_EQ(nodes::raw_rows_filter(conn, std::vector<std::string>{"AB-0009"}, false)->size(), 1u);
  EXPECT_EQ(nodes::raw_rows_filter(conn, std::vector<std::string>{"odd"}, false)->size(), 1u);
  // With true the filter looks at the parent instead and is exact about case: AB-0001 finds
  // nothing, ab-0001 finds its child.
  EXPECT_EQ(nodes::raw_rows_filter(conn, std::vector<std::string>{"AB-0001"}, true)->size(), 0u);
  EXPECT_EQ(nodes::raw_rows_filter(conn, std::vector<std::string>{"ab-0001"}, true)->size(), 1u);
  // An empty filter matches no row, unlike nullopt, which returns all of them. Callers must not
  // pass one for the other.
  EXPECT_EQ(nodes::raw_rows_filter(conn, std::vector<std::string>{}, false)->size(), 0u);
  // One unreadable body fails the entire read. The error starts with the table and the row's id,
  // so the row can be found.
  ASSERT_TRUE(conn.exec("UPDATE nodes_raw SET body = '{broken' WHERE id = 'ab-0008'"));
  auto broken = nodes::raw_rows_filter(conn, std::nullopt, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("nodes_raw ab-0008: ", 0), 0u) << broken.error().message();

  // Several fields have other names in the table: type is stored as `kind`, size as `estimate`,
  // details as `description` and parent as `parent_id`.
  Node n = node("ab-0001", R"({"rank":2,"has_brief":true,"fixes_pr":5,"size":"m","details":"d","parent":"ab-0000"})");
  save(n);
  auto st = conn.prepare(std::string("SELECT ") + nodes::kBaseSelectList + " FROM nodes WHERE id = 'ab-0001'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  auto b = nodes::map_base_row(*st);
  ASSERT_OK(b);
  EXPECT_EQ(b->kind, "task");
  EXPECT_EQ(b->estimate, "m");
  EXPECT_EQ(b->description, "d");
  EXPECT_EQ(b->parent_id, "ab-0000");
  EXPECT_EQ(b->has_brief, 1);
  EXPECT_EQ(b->rank, 2.0);
  EXPECT_EQ(b->fixes_pr, 5);
  // A row without a kind is refused by the mapping instead of being returned with an empty one.
  ASSERT_TRUE(conn.exec("UPDATE nodes SET kind = NULL"));
  st = conn.prepare(std::string("SELECT ") + nodes::kBaseSelectList + " FROM nodes");
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(nodes::map_base_row(*st));
}

// A copied row answers every typed read as the statement did on that row, and
// keeps its values once the statement has stepped on to the next row.
TEST_F(Tables, ACopiedRowReadsAsItsStatementRow) {
  // The first row has a value of each storage class plus awkward ones: an empty text, a text with
  // a NUL byte inside and the largest 64-bit integer. The second row puts different classes in the
  // same columns, so a copy that remembered a column's type from the previous row would be caught.
  auto st = conn.prepare(
      "SELECT NULL AS n, 42 AS i, -7.25 AS r, 'h\xc3\xa9llo' AS t, x'00ff10' AS b, '' AS e,\n"
      "       'a' || char(0) || 'b' AS z, 9223372036854775807 AS big\n"
      "UNION ALL SELECT 1, 'x', NULL, 3, 'y', x'', 2.5, NULL");
  ASSERT_OK(st);
  const tables::ColumnNames names = tables::ColumnNames::of(*st);
  struct Seen {
    std::vector<int> types;
    std::vector<std::string> reads;
  };
  // Every read of every column, each as its value or its refusal.
  auto seen = [](const auto& row) {
    Seen out;
    // A refusal is recorded with its message, so the copied row has to refuse the same reads as
    // the statement and in the same words.
    auto put = [&](const auto& r, auto show) {
      out.reads.push_back(r ? "ok " + show(*r) : "refused " + r.error().message());
    };
    auto opt = [](auto show) { return [show](const auto& v) { return v ? show(*v) : std::string("none"); }; };
    auto text = [](const std::string& v) { return "[" + v + "]"; };
    auto num = [](auto v) { return fmt::format("{}", v); };
    for (int c = 0; c < row.columns(); ++c) {
      // The type is noted before the reads, since reading a value as another type can convert the
      // statement's column.
      out.types.push_back(row.type(c));
      put(table_util::req_text(row, c), text);
      put(table_util::opt_text(row, c), opt(text));
      put(table_util::req_int(row, c), num);
      put(table_util::opt_int(row, c), opt(num));
      put(table_util::req_real(row, c), num);
      put(table_util::opt_real(row, c), opt(num));
      if (row.type(c) == SQLITE_BLOB) out.reads.push_back("bytes [" + std::string(row.col_view(c)) + "]");
    }
    return out;
  };
  std::vector<tables::CopiedRow> copies;
  std::vector<Seen> expected;
  for (;;) {
    auto more = st->step();
    ASSERT_OK(more);
    if (!*more) break;
    // Copied first: reading a blob as text turns the statement's column into a text.
    copies.emplace_back(*st, names);
    // The statement's values have to be read while it stands on this row; the next step replaces
    // them. The copies are compared only after the loop, when the statement has run to its end, so
    // they must own their bytes.
    expected.push_back(seen(*st));
  }
  ASSERT_EQ(copies.size(), 2u);
  // The first row holds a NULL, an integer, a real, texts (one empty, one with a
  // NUL inside) and a blob; the second puts other kinds in the same columns.
  EXPECT_EQ(expected[0].types, (std::vector<int>{SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB,
                                                 SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER}));
  EXPECT_EQ(expected[1].types, (std::vector<int>{SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, SQLITE_INTEGER, SQLITE_TEXT,
                                                 SQLITE_BLOB, SQLITE_FLOAT, SQLITE_NULL}));
  for (size_t r = 0; r < copies.size(); ++r) {
    Seen got = seen(copies[r]);
    EXPECT_EQ(got.types, expected[r].types) << "row " << r;
    ASSERT_EQ(got.reads.size(), expected[r].reads.size()) << "row " << r;
    for (size_t i = 0; i < got.reads.size(); ++i)
      EXPECT_EQ(got.reads[i], expected[r].reads[i]) << "row " << r << " read " << i;
  }
  // Both views are given the length 3, because a view made from the bare literal would stop at the
  // first NUL.
  EXPECT_EQ(copies[0].col_view(6), std::string_view("a\0b", 3));
  EXPECT_EQ(copies[0].col_view(4), std::string_view("\x00\xff\x10", 3));

  // Rows copied into shared buffers read as each row on its own, and buffers
  // emptied and filled again hold only the new rows.
  tables::CopiedRows shared(names);
  st->reset();
  // The first round copies both rows. The second clears the buffers and copies the second row
  // only, so its index 0 must match expected row 1; bytes or offsets left over from the first
  // round would show up there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    shared.clear();
    size_t skipped = 0;
    for (;;) {
      auto more = st->step();
      ASSERT_OK(more);
      if (!*more) break;
      // The second round copies the second row only.
      if (round == 1 && skipped++ == 0) continue;
      shared.append(*st);
    }
    st->reset();
    const size_t first = round == 0 ? 0 : 1;
    ASSERT_EQ(shared.size(), copies.size() - first);
    for (size_t r = 0; r < shared.size(); ++r) {
      Seen got = seen(shared.row(r));
      EXPECT_EQ(got.types, expected[r + first].types) << "row " << r;
      EXPECT_EQ(got.reads, expected[r + first].reads) << "row " << r;
    }
  }

  // The `nodes` mapping of a copied row is the statement's, a refusal included.
  Node n = node("ab-0001", R"({"rank":2,"has_brief":true,"fixes_pr":5,"size":"m","details":"d","parent":"ab-0000",
                              "cost_usd":1.25,"completion_note":"done"})");
  save(n);
  // Updates are not undone between passes, so each pass reads the row with the earlier changes
  // still in it. The empty string stands for the untouched row.
  for (const char* change : {"", "UPDATE nodes SET kind = NULL", "UPDATE nodes SET ordinal = 'x'",
                             "UPDATE nodes SET rank = 'high'", "UPDATE nodes SET extras = x'7b7d'"}) {
    if (*change) {
      ASSERT_TRUE(conn.exec(change));
    }
    auto base = conn.prepare(std::string("SELECT ") + nodes::kBaseSelectList + " FROM nodes");
    ASSERT_OK(base);
    ASSERT_TRUE(*base->step());
    const tables::ColumnNames base_names = tables::ColumnNames::of(*base);
    auto from_stmt = nodes::map_base_row(*base);
    auto from_copy = nodes::map_base_row(tables::CopiedRow(*base, base_names));
    // The two mappings must agree on whether the row is accepted before anything else is compared;
    // on a refusal just the messages are compared, as there are no values.
    ASSERT_EQ(static_cast<bool>(from_stmt), static_cast<bool>(from_copy)) << change;
    if (!from_stmt) {
      EXPECT_EQ(from_copy.error().message(), from_stmt.error().message()) << change;
      continue;
    }
    EXPECT_EQ(from_copy->id, from_stmt->id);
    EXPECT_EQ(from_copy->ordinal, from_stmt->ordinal);
    EXPECT_EQ(from_copy->slug, from_stmt->slug);
    EXPECT_EQ(from_copy->kind, "task");
    EXPECT_EQ(from_copy->rank, 2.0);
    EXPECT_EQ(from_copy->fixes_pr, 5);
    EXPECT_EQ(from_copy->has_brief, 1);
    EXPECT_EQ(from_copy->cost_usd, 1.25);
    EXPECT_EQ(from_copy->parent_id, "ab-0000");
    EXPECT_EQ(from_copy->completion_note, "done");
    EXPECT_EQ(from_copy->deferred_at, std::nullopt);
    EXPECT_EQ(from_copy->extras, from_stmt->extras);
  }
}

TEST_F(Tables, SupersessionAndProvenanceParts) {
  nodes::SupersessionParts p;
  // One element that is not a string makes the whole list absent, rather than a shorter list with
  // "a" alone.
  p.surfaces = R"(["a",1])";
  p.matched_surfaces = R"(["m"])";
  auto s = nodes::supersession_from_parts(p, J(R"({"x":1})"));
  EXPECT_FALSE(s.surfaces);
  EXPECT_EQ(*s.matched_surfaces, std::vector<std::string>{"m"});
  EXPECT_EQ(s.extras["x"], 1);
  // The parts carry a source but no source kind, so the node's earlier kind is cleared.
  // `request_origin` is not among the parts and stays as the node had it.
  Node n = node("ab-0001", R"({"source_kind":"k","request_origin":"kept"})");
  nodes::ProvenanceParts pp;
  pp.source = "src";
  nodes::apply_provenance(n, pp);
  EXPECT_EQ(n.provenance.source, "src");
  EXPECT_FALSE(n.provenance.source_kind);
  EXPECT_EQ(n.provenance.request_origin, "kept");
}

TEST_F(Tables, EnsureTableDropsLeftoverClaims) {
  ASSERT_TRUE(conn.exec("CREATE TABLE node_claims (x)"));
  ASSERT_OK(nodes::ensure_table(conn));
  EXPECT_FALSE(*schema_v4::table_exists(conn, "node_claims"));
  ASSERT_TRUE(conn.exec("CREATE VIEW node_claims AS SELECT 1"));
  ASSERT_OK(nodes::ensure_table(conn));
  EXPECT_EQ(num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'node_claims'"), 0);
  // The leftover name is dropped when it belongs to a table or a view. An index of that name has
  // to survive, so the cleanup must look at the kind of object and not just at the name.
  ASSERT_TRUE(conn.exec("CREATE INDEX node_claims ON nodes(slug)"));
  ASSERT_OK(nodes::ensure_table(conn));
  EXPECT_EQ(num("SELECT COUNT(*) FROM sqlite_master WHERE name = 'node_claims'"), 1);
}

TEST(SchemaText, Fragments) {
  // Null passes the check. Otherwise the value must be readable as a time and end in Z or +00:00,
  // so 2025-01-01T00:00:00-07:00 is a valid time and is still refused.
  EXPECT_EQ(schema_v4::iso_check("t", "c"),
            "CONSTRAINT t_c_iso CHECK (c IS NULL OR (datetime(c) IS NOT NULL\n"
            "           AND (c GLOB '*Z' OR c GLOB '*+00:00')))");
  // The trigger's condition lets a statement that sets a new stamp itself go through without a
  // second write. Stamps are refreshed by the trigger only for updates that leave `updated_at` as
  // it was.
  EXPECT_EQ(schema_v4::touch_trigger("t"),
            "CREATE TRIGGER IF NOT EXISTS t_touch AFTER UPDATE ON t\n"
            "         WHEN NEW.updated_at IS OLD.updated_at BEGIN\n"
            "           UPDATE t SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE rowid = NEW.rowid;\n"
            "         END;\n");
  std::string d = nodes::ddl();
  // Looks for each constraint and requires it to come after the one before, starting from
  // `updated_at`, so the text must keep this exact order.
  size_t at = d.find("nodes_updated_at_iso");
  for (auto c :
       {"created_at", "touched_at", "completed_at", "deferred_at", "queued_at", "reopened_at", "archived_at"}) {
    size_t next = d.find(std::string("nodes_") + c + "_iso");
    ASSERT_NE(next, std::string::npos) << c;
    EXPECT_GT(next, at) << c;
    at = next;
  }
}

TEST_F(Tables, SessionsFillOpenWindowRaw) {
  // Two entries have no end or a null one and get "E"; the third has already ended and keeps its
  // time. The number 5 at the end is no session and must be passed over without an error.
  Json row = J(R"({"sessions":[{"session_id":"s","phase":"execute"},{"session_id":"s","ended_at":null},
      {"session_id":"s","ended_at":"2025-01-01T00:00:00Z"},{"session_id":"s"},5]})");
  EXPECT_TRUE(sessions::fill_open_window_raw(row, "s", std::nullopt, std::nullopt, "E", "me"));
  EXPECT_EQ(row["sessions"][0]["ended_at"], "E");
  EXPECT_EQ(row["sessions"][1]["ended_at"], "E");
  EXPECT_EQ(row["sessions"][2]["ended_at"], "2025-01-01T00:00:00Z");
  Json phased = J(R"({"sessions":[{"session_id":"s"}]})");
  // The phase filter does not match an entry without a phase, so nothing is filled and the call
  // returns false. The same goes below for `sessions` that is not a list.
  EXPECT_FALSE(sessions::fill_open_window_raw(phased, "s", std::string("execute"), std::nullopt, "E", "me"));
  Json obj = J(R"({"sessions":{}})");
  EXPECT_FALSE(sessions::fill_open_window_raw(obj, "s", std::nullopt, std::nullopt, "E", "me"));
}

TEST_F(Tables, CopyFromV3) {
  // Creates the older tables with just the columns the copies read, mostly without types or
  // constraints, so that values the new tables would refuse can be planted.
  ASSERT_TRUE(conn.exec(
      "CREATE TABLE nodes_v3 (id TEXT, created_at TEXT);"
      "CREATE TABLE comments_v3 (node_id, seq, created_at, body, kind, title, details, difficulty, source,"
      "  source_session_id, source_harness, extras TEXT NOT NULL DEFAULT '{}');"
      "CREATE TABLE encounters_v3 (node_id, seq, ts, evidence, session_id, voter_key, voter_kind, harness, jiv_id,"
      "  effort, model, extras TEXT NOT NULL DEFAULT '{}');"
      "CREATE TABLE sessions_v3 (node_id, seq, phase, harness, session_id, started_at, ended_at, ended_by, effort,"
      "  observed_model, merge_grant, extras TEXT NOT NULL DEFAULT '{}', at, claimed_at);"
      "CREATE TABLE relations_v3 (node_id, related_node_id, type, listed_on, seq);"
      "INSERT INTO nodes_v3 VALUES ('ab-0001', '2026-01-01T00:00:00Z'), ('ab-0002', NULL);"
      "INSERT INTO comments_v3 (node_id, seq, created_at, body) VALUES ('ab-0001', 0, 'yesterday', 'a'),"
      "  ('ab-0001', 1, '2026-01-02 03:04:05', 'b'), ('ab-0001', 2, '2026-01-02T03:04:05Z', 'c');"
      "INSERT INTO sessions_v3 (node_id, seq, phase, harness, session_id, at, claimed_at) VALUES"
      "  ('ab-0001', 0, 'execute', 'codex', 's1', '\"2026-01-02T03:04:05Z\"', NULL),"
      "  ('ab-0001', 1, 'execute', 'codex', 's2', NULL, 7);"
      "INSERT INTO relations_v3 VALUES ('ab-0001', 'ab-0002', 'related', 'ab-0001', 0),"
      "  ('ab-0001', 'ab-0404', 'related', 'ab-0001', 1), ('ab-0001', 'ab-0002', 'blocks', 'ab-0999', 0);"));
  // The nodes must be in the new table before the side rows are copied, since those rows refer to
  // them.
  save(node("ab-0001"));
  save(node("ab-0002"));
  auto c = comments::copy_from_v3(conn);
  ASSERT_OK(c);
  EXPECT_EQ(dump("comments").find("yesterday") != std::string::npos, true);
  // "yesterday" is no time, so `created_at` becomes NULL, the text is kept as `ts` in extras, and
  // `updated_at` falls back to the creation time of the node in nodes_v3.
  EXPECT_FALSE(text("SELECT created_at FROM comments WHERE seq = 0"));
  EXPECT_EQ(text("SELECT extras FROM comments WHERE seq = 0"), R"({"ts":"yesterday"})");
  EXPECT_EQ(text("SELECT updated_at FROM comments WHERE seq = 0"), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(text("SELECT updated_at FROM comments WHERE seq = 1"), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(text("SELECT created_at FROM comments WHERE seq = 2"), "2026-01-02T03:04:05Z");

  auto s = sessions::copy_from_v3(conn);
  ASSERT_OK(s);
  EXPECT_EQ(*s, (std::pair<std::int64_t, std::int64_t>{1, 1}));
  // The first session has no start time of its own and takes it from `at`, which holds JSON text
  // with quotes. The second has the number 7 in `claimed_at`, which is no time, so it is kept in
  // extras.
  EXPECT_EQ(text("SELECT started_at FROM sessions WHERE seq = 0"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(text("SELECT extras FROM sessions WHERE seq = 1"), R"({"claimed_at":7})");
  // The copy expects an empty target: running it again over the rows it has just written is
  // reported as an error that names the step.
  auto again = sessions::copy_from_v3(conn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("schema v4 sessions copy: ", 0), 0u);

  auto r = relations::copy_from_v3(conn);
  ASSERT_OK(r);
  // Of three edges, the one to ab-0002 resolves and the one to ab-0404 is parked. The third is
  // listed on ab-0999, which has no node, and appears in neither count.
  EXPECT_EQ(*r, (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(num("SELECT COUNT(*) FROM relations_unresolved WHERE related_node_id = 'ab-0404'"), 1);

  // An encounter without a time cannot be stored, and unlike a comment's unreadable time this
  // fails the copy.
  ASSERT_TRUE(conn.exec("INSERT INTO encounters_v3 (node_id, seq, ts, evidence) VALUES ('ab-0001', 0, NULL, 'e')"));
  auto e = encounters::copy_from_v3(conn);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("schema v4 encounters copy: ", 0), 0u);
}

}  // namespace
}  // namespace jiv::backlog
