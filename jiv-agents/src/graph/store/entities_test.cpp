// The entity tables as the graph database's write open lays them down: the
// first node write of a fresh home, empty names, the identity projection, the
// identity migration of an older table, and repeated opens.

#include "graph/tables/entities.h"
#include "base/testkit/result_assert.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/testing/graph_test_util.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog {
namespace {

namespace gs = graph_store;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;
using store_conn::Conn;
using Opt = std::optional<std::string>;

Conn open_graph() {
  auto c = open(graph());
  EXPECT_OK(c);
  return c ? std::move(*c) : Conn();
}

// Appends rows through the verb frame, which opens the database itself.
void seed(Rows fresh) {
  gs::apply_defaults(fresh, false);
  gs::MutationStep step = [&](Rows& rows) -> Result<gs::StepAnswer, gs::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return gs::StepAnswer::write;
  };
  auto out = gs::mutate_rows(graph(), std::chrono::seconds(5), std::nullopt, nullptr, step);
  ASSERT_OK(out);
}

std::string text_or_null(Conn& c, const std::string& sql) {
  auto v = c.query_text(sql);
  EXPECT_TRUE(v) << v.error().message() << " in " << sql;
  return v && *v ? **v : "NULL";
}

int64_t count(Conn& c, const std::string& sql) {
  auto v = c.query_int(sql);
  EXPECT_TRUE(v) << v.error().message() << " in " << sql;
  return v ? v->value_or(-1) : -1;
}

// Every schema object's name and text, to compare a database before and after.
std::string schema_dump(Conn& c) {
  auto st = c.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(st);
  std::string out;
  while (st && *st->step()) out += st->col_text(0) + "\n";
  return out;
}

const char* const kNode = R"({
  "id": "n-1", "title": "First", "status": "done", "completed_at": "2025-03-01T09:00:00Z", "session_id": "s-done",
  "model": "opus",
  "source_session_id": "s-src", "source_harness": "claude",
  "sessions": [{"phase": "execute", "harness": "codex", "session_id": "s-run"}],
  "encounters": [{"created_at": "2025-03-01T09:00:00Z", "evidence": "seen", "session_id": "s-enc",
                  "harness": "gemini", "model": "flash"}],
  "progress_notes": [{"ts": "2025-03-01T09:00:00Z", "text": "note", "source_session_id": "s-run",
                      "source_harness": "codex"}]
})";

TEST(Entities, FreshHomeTakesItsFirstNodeWriteAndRegistersTheNamedEntities) {
  seed({Json::parse(kNode), Json::parse(R"({"id":"n-2","title":"Blocked","blocked_by":["n-1"]})")});
  Conn c = open_graph();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM nodes"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM relations WHERE node_id = 'n-1' AND related_node_id = 'n-2'"), 1);
  auto ids = [&](const char* table) {
    auto st = c.prepare(std::string("SELECT group_concat(id, ',') FROM (SELECT id FROM ") + table + " ORDER BY id)");
    EXPECT_TRUE(st);
    return st && *st->step() && !st->is_null(0) ? st->col_text(0) : std::string();
  };
  EXPECT_EQ(ids("harnesses"), "claude,codex,gemini");
  EXPECT_EQ(ids("models"), "flash,opus");
  EXPECT_EQ(ids("agent_sessions"), "s-done,s-enc,s-run,s-src");
  struct Case {
    const char* session;
    const char* harness;
  } sessions[] = {{"s-done", "NULL"}, {"s-enc", "gemini"}, {"s-run", "codex"}, {"s-src", "claude"}};
  for (const auto& s : sessions)
    EXPECT_EQ(text_or_null(c, std::string("SELECT harness_id FROM agent_sessions WHERE id = '") + s.session + "'"),
              s.harness)
        << s.session;
  // Entity rows carry the stamps of every v4 table.
  std::string stamp = text_or_null(c, "SELECT created_at FROM agent_sessions WHERE id = 's-run'");
  EXPECT_EQ(stamp.size(), 24u) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(text_or_null(c, "SELECT links FROM agent_sessions WHERE id = 's-run'"), "[]");
}

TEST(Entities, TriggersKeepTheFirstHarnessAndFillOneThatWasMissing) {
  seed({Json::parse(kNode)});
  Conn c = open_graph();
  auto txn = store_conn::Txn::begin_immediate(c);
  ASSERT_TRUE(txn);
  // A later row naming s-run with another harness leaves the stored one; s-done,
  // first named without a harness, takes the first harness a row gives it.
  ASSERT_TRUE(
      c.exec("INSERT INTO sessions (node_id, seq, phase, harness, session_id) "
             "VALUES ('n-1', 5, 'execute', 'other', 's-run'), ('n-1', 6, 'review', 'late', 's-done')"));
  EXPECT_EQ(text_or_null(c, "SELECT harness_id FROM agent_sessions WHERE id = 's-run'"), "codex");
  EXPECT_EQ(text_or_null(c, "SELECT harness_id FROM agent_sessions WHERE id = 's-done'"), "late");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM harnesses WHERE id IN ('other', 'late')"), 2);
  // An update of a watched column registers the new name.
  ASSERT_TRUE(c.exec("UPDATE node_dispatch SET model = 'haiku' WHERE node_id = 'n-1'"));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM models WHERE id = 'haiku'"), 1);
  // The touch trigger moves updated_at of an update that left it alone.
  ASSERT_TRUE(
      c.exec("UPDATE agent_sessions SET updated_at = '2000-01-01T00:00:00.000Z', display_name = 'x' "
             "WHERE id = 's-run'"));
  EXPECT_EQ(text_or_null(c, "SELECT updated_at FROM agent_sessions WHERE id = 's-run'"), "2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(c.exec("UPDATE agent_sessions SET display_name = 'y' WHERE id = 's-run'"));
  EXPECT_NE(text_or_null(c, "SELECT updated_at FROM agent_sessions WHERE id = 's-run'"), "2000-01-01T00:00:00.000Z");
  ASSERT_TRUE(txn->commit());
}

TEST(Entities, EmptyNamesAreStoredAsAbsentAndTheTablesRefuseThem) {
  seed({Json::parse(R"({"id": "n-e", "title": "Empty names", "status": "done",
                        "completed_at": "2025-03-01T09:00:00Z", "session_id": "", "model": "",
                        "source_session_id": "", "source_harness": "", "spawned_by_session": "",
                        "progress_notes": [{"text": "n", "source_session_id": "", "source_harness": ""}]})")});
  Conn c = open_graph();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM nodes WHERE id = 'n-e' AND session_id IS NULL"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM node_provenance WHERE node_id = 'n-e' AND source_harness IS NOT NULL"), 0);
  EXPECT_EQ(count(c,
                  "SELECT (SELECT COUNT(*) FROM harnesses) + (SELECT COUNT(*) FROM models) + "
                  "(SELECT COUNT(*) FROM agent_sessions)"),
            0);
  // Written directly, an empty name fails the whole statement on the entity table's check.
  struct Case {
    const char* sql;
    const char* constraint;
  } cases[] = {
      {"INSERT INTO harnesses (id) VALUES ('')", "harnesses_id_nonempty"},
      {"INSERT INTO models (id) VALUES ('')", "models_id_nonempty"},
      {"INSERT INTO agent_sessions (id) VALUES ('')", "agent_sessions_id_nonempty"},
      {"UPDATE nodes SET session_id = '' WHERE id = 'n-e'", "agent_sessions_id_nonempty"},
      {"INSERT INTO node_dispatch (node_id, model) VALUES ('n-e', '')", "models_id_nonempty"},
  };
  for (const auto& k : cases) {
    auto r = c.exec(k.sql);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_NE(r.error().message().find(k.constraint), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM nodes WHERE id = 'n-e' AND session_id IS NULL"), 1);
}

TEST(Entities, UpsertIdentityMovesJivIdsAndKeepsStoredHarnesses) {
  Conn c = open_graph();
  auto row = [&](const char* id) {
    return text_or_null(c, std::string("SELECT COALESCE(harness_id, '-') || '|' || COALESCE(jiv_id, '-') || '|' || "
                                       "COALESCE(display_name, '-') FROM agent_sessions WHERE id = '") +
                               id + "'");
  };
  struct Step {
    const char* session;
    Opt harness, jiv_id, display;
    const char* a;  // session A afterwards
    const char* b;  // session B afterwards
  } steps[] = {
      {"A", "claude", "J", "Ada", "claude|J|Ada", "NULL"},
      // No display name keeps the stored one; a stored harness is never replaced.
      {"A", "codex", std::nullopt, std::nullopt, "claude|J|Ada", "NULL"},
      // B takes J from A.
      {"B", std::nullopt, "J", "Bea", "claude|-|Ada", "-|J|Bea"},
      // A given display name replaces the stored one; a stored jiv id stays.
      {"B", "codex", "K", "Bee", "claude|-|Ada", "codex|J|Bee"},
      // A claims K, held by no one: A gets it, B keeps J.
      {"A", std::nullopt, "K", std::nullopt, "claude|K|Ada", "codex|J|Bee"},
      // B already holds J: taking K from A clears K everywhere and B keeps J.
      {"B", std::nullopt, "K", std::nullopt, "claude|-|Ada", "codex|J|Bee"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    auto r = entities::upsert_identity(c, s.session, s.harness, s.jiv_id, s.display);
    ASSERT_TRUE(r) << "step " << i << ": " << r.error().message();
    EXPECT_EQ(row("A"), s.a) << "step " << i;
    EXPECT_EQ(row("B"), s.b) << "step " << i;
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM harnesses WHERE id IN ('claude', 'codex')"), 2);
  // An empty harness is not registered, and is bound as it is: the session's
  // reference to it then has no harness row to point at.
  auto empty = entities::upsert_identity(c, "C", std::string(""), std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("FOREIGN KEY"), std::string::npos) << empty.error().message();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM harnesses WHERE id = ''"), 0);
}

TEST(Entities, MigrateIdentityBringsAnOlderSessionTableUpToDate) {
  auto opened = store_conn::open_write(jiv::testing::tree() / "old.db");
  ASSERT_OK(opened);
  Conn& c = *opened;
  ASSERT_TRUE(
      c.exec("CREATE TABLE harnesses (id TEXT PRIMARY KEY);\n"
             "CREATE TABLE agent_sessions (id TEXT PRIMARY KEY, harness_id TEXT REFERENCES harnesses(id));\n"
             "INSERT INTO agent_sessions (id) VALUES ('s-old');"));
  auto columns = [&] {
    auto st = c.prepare(
        "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || "
        "COALESCE(dflt_value, ''), ',') FROM pragma_table_info('agent_sessions')");
    EXPECT_TRUE(st);
    return st && *st->step() ? st->col_text(0) : std::string();
  };
  ASSERT_TRUE(entities::migrate_identity(c));
  EXPECT_EQ(columns(), "id:TEXT:0:,harness_id:TEXT:0:,jiv_id:TEXT:0:,display_name:TEXT:0:,links:TEXT:1:'[]'");
  EXPECT_EQ(text_or_null(c, "SELECT links FROM agent_sessions WHERE id = 's-old'"), "[]");
  std::string before = schema_dump(c);
  EXPECT_NE(before.find("index agent_sessions_jiv_id"), std::string::npos) << before;
  ASSERT_TRUE(entities::migrate_identity(c));
  EXPECT_EQ(schema_dump(c), before);
  // The index holds one jiv id to one session, and leaves sessions without one alone.
  ASSERT_TRUE(c.exec("INSERT INTO agent_sessions (id, jiv_id) VALUES ('s-1', 'J'), ('s-2', NULL), ('s-3', NULL)"));
  auto dup = c.exec("INSERT INTO agent_sessions (id, jiv_id) VALUES ('s-4', 'J')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  // Without the table there is nothing to bring up to date, and that is an error.
  ASSERT_TRUE(c.exec("DROP TABLE agent_sessions"));
  EXPECT_FALSE(entities::migrate_identity(c));
}

TEST(Entities, OpeningAgainChangesNothing) {
  std::string first;
  {
    Conn c = open_graph();
    first = schema_dump(c);
    for (const char* name : {"harnesses_touch", "models_touch", "agent_sessions_touch", "nodes_entities_bi",
                             "findings_entities_bu", "agent_sessions_jiv_id", "relations", "relations_park"})
      EXPECT_NE(first.find(std::string(" ") + name + " "), std::string::npos) << name;
    // The update triggers watch harness, then model, then session columns.
    struct Case {
      const char* trigger;
      const char* of;
    } cases[] = {
        {"nodes_entities_bu", "BEFORE UPDATE OF session_id ON nodes"},
        {"encounters_entities_bu", "BEFORE UPDATE OF harness, model, session_id ON encounters"},
        {"node_provenance_entities_bu",
         "BEFORE UPDATE OF source_harness, spawned_by_harness, source_session_id, spawned_by_session, "
         "think_session_id ON node_provenance"},
        {"findings_entities_bu",
         "BEFORE UPDATE OF source_harness, source_session_id, resolved_by_session_id ON findings"},
    };
    for (const auto& k : cases)
      EXPECT_NE(
          text_or_null(c, std::string("SELECT sql FROM sqlite_master WHERE name = '") + k.trigger + "'").find(k.of),
          std::string::npos)
          << k.trigger;
    ASSERT_TRUE(entities::upsert_identity(c, "s-1", std::string("claude"), std::string("J"), std::string("Ada")));
    // Force the full set-up to run again on the next open.
    ASSERT_TRUE(stamp_meta(c, "open_setup_version", "1"));
  }
  Conn again = open_graph();
  EXPECT_EQ(*meta(again, "open_setup_version"), Opt("2"));
  EXPECT_EQ(schema_dump(again), first);
  EXPECT_EQ(text_or_null(again, "SELECT jiv_id || display_name || harness_id FROM agent_sessions"), "JAdaclaude");
  EXPECT_TRUE(ensure_triggers(again));
  EXPECT_EQ(schema_dump(again), first);
}

TEST(Entities, AHomeSetUpWithoutEntityTablesIsSetUpAgain) {
  {
    Conn c = open_graph();
    // What an earlier set-up left: stamped as done, but no entity tables or triggers.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=OFF;"));
    std::string drop;
    auto st = c.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
        "(name LIKE '%_entities_b_' OR name IN ('harnesses_touch', 'models_touch', "
        "'agent_sessions_touch'))");
    ASSERT_TRUE(st);
    while (*st->step()) drop += "DROP TRIGGER " + st->col_text(0) + ";\n";
    *st = store_conn::Stmt();
    ASSERT_TRUE(c.exec(drop + "DROP TABLE agent_sessions; DROP TABLE models; DROP TABLE harnesses;"));
    EXPECT_EQ(*meta(c, "open_setup_version"), Opt("2"));
  }
  seed({Json::parse(kNode)});
  Conn c = open_graph();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM agent_sessions"), 4);
}

}  // namespace
}  // namespace jiv::backlog
