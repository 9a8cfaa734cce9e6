#pragma once
// Stopgap for the default graph of a test or benchmark tree: lays down the parts
// of the graph.db schema that the write open does not create yet (the entity
// tables the node tables reference, with their insert-if-missing triggers, and
// the relations tables). Remove once the open sets them up itself.

#include <string>
#include <utility>
#include <vector>

#include "backlog/db.h"
#include "backlog/relations.h"
#include "graph_get.h"

namespace jiv::graph_test {

/// Creates what is missing; returns an error text, or "" on success.
inline std::string ensure_missing_schema() {
  auto conn = backlog::open(graph_get::default_graph_path());
  if (!conn) return conn.error();
  auto has = conn->query_int("SELECT 1 FROM sqlite_master WHERE name = 'agent_sessions'");
  if (!has) return has.error().message;
  if (!*has) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS harnesses (id TEXT PRIMARY KEY);\n"
        "CREATE TABLE IF NOT EXISTS models (id TEXT PRIMARY KEY);\n"
        "CREATE TABLE IF NOT EXISTS agent_sessions (id TEXT PRIMARY KEY, harness_id TEXT REFERENCES harnesses(id),"
        " jiv_id TEXT, display_name TEXT, links TEXT NOT NULL DEFAULT '[]');\n";
    struct T {
      const char* table;
      std::vector<const char*> harness, model;
      std::vector<std::pair<const char*, const char*>> session;
    } tables[] = {
        {"nodes", {}, {}, {{"session_id", nullptr}}},
        {"node_dispatch", {}, {"model"}, {}},
        {"node_provenance",
         {"source_harness", "spawned_by_harness"},
         {},
         {{"source_session_id", "source_harness"}, {"spawned_by_session", "spawned_by_harness"}, {"think_session_id", nullptr}}},
        {"sessions", {"harness"}, {}, {{"session_id", "harness"}}},
        {"comments", {"source_harness"}, {}, {{"source_session_id", "source_harness"}}},
        {"encounters", {"harness"}, {"model"}, {{"session_id", "harness"}}},
        {"node_costs", {}, {}, {{"session_id", nullptr}}},
        {"findings", {"source_harness"}, {}, {{"source_session_id", "source_harness"}, {"resolved_by_session_id", nullptr}}},
    };
    for (const auto& t : tables) {
      std::string body;
      for (auto h : t.harness)
        body += std::string("INSERT INTO harnesses(id) SELECT NEW.") + h + " WHERE NEW." + h +
                " IS NOT NULL ON CONFLICT(id) DO NOTHING;\n";
      for (auto m : t.model)
        body += std::string("INSERT INTO models(id) SELECT NEW.") + m + " WHERE NEW." + m +
                " IS NOT NULL ON CONFLICT(id) DO NOTHING;\n";
      for (auto [s, h] : t.session)
        body += std::string("INSERT INTO agent_sessions(id, harness_id) SELECT NEW.") + s + ", " +
                (h ? std::string("NEW.") + h : std::string("NULL")) + " WHERE NEW." + s +
                " IS NOT NULL ON CONFLICT(id) DO NOTHING;\n";
      for (const char* when : {"bi BEFORE INSERT", "bu BEFORE UPDATE"})
        sql += std::string("CREATE TRIGGER IF NOT EXISTS ") + t.table + "_entities_" + when + " ON " + t.table +
               " BEGIN\n" + body + "END;\n";
    }
    auto ok = conn->exec(sql);
    if (!ok) return ok.error().message;
  }
  auto rel = backlog::relations::ensure_table(*conn);
  if (!rel) return rel.error();
  return "";
}


}  // namespace jiv::graph_test
