/*
 * Builds a small SQLite graph database on disk for a migration to start from. `build` opens the
 * file and runs one batch: the text of `schema()`, then the metadata rows, then the caller's
 * `fill`. `node_insert` returns one finished statement, so its results can be joined end to end to
 * make that `fill`. Everything is plain SQL text until the single `exec`, so a mistake in a row
 * shows up as the text `build` returns.
 */
#pragma once
// A graph.db in the v3 layout, built as the previous release wrote it: the
// node core tables with everything in columns but no `updated_at` or
// `version`, claims in `node_claims`, list tables without row stamps, and
// plain key-value metadata. Tests and benchmarks fill it and migrate it.

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/store_conn/store_conn.h"

namespace jiv::graph_v3 {

/// The v3 tables, with one index and one trigger of the old kind.
inline std::string schema() {
  // The statements are plain CREATE without IF NOT EXISTS, so running them on a file that already
  // has these tables fails; each build needs a new path. The columns carry no check on time
  // formats, which lets a fill store times that a stricter layout would refuse. `relations` has no
  // foreign key, so it can name ids absent from `nodes`. The trigger aborts an insert into
  // `comments` with a negative `seq`: -1 fails with the message 'seq', 0 passes.
  return R"(
CREATE TABLE graph_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE nodes (
  id TEXT PRIMARY KEY, ordinal INTEGER NOT NULL, slug TEXT NOT NULL UNIQUE, title TEXT NOT NULL, kind TEXT,
  status TEXT NOT NULL, priority TEXT NOT NULL, rank REAL, project TEXT, cwd TEXT, domain TEXT, estimate TEXT,
  difficulty TEXT, description TEXT, plan_path TEXT, parent_id TEXT, contained_in TEXT, superseded_by TEXT,
  caused_by TEXT, fixes_pr INTEGER, ownership_defect TEXT, created_at TEXT, touched_at TEXT, completed_at TEXT,
  completion_note TEXT, deferred_at TEXT, deferred_reason TEXT, deferred_kind TEXT, queued_at TEXT,
  queued_reason TEXT, reopened_at TEXT, reopened_reason TEXT, archived_at TEXT, session_id TEXT, has_brief INTEGER,
  blocks_everything INTEGER, cost_usd REAL, vision_path TEXT, artifact_url TEXT, extras TEXT NOT NULL DEFAULT '{}');
CREATE INDEX nodes_parent ON nodes(parent_id);
CREATE TABLE nodes_raw (id TEXT PRIMARY KEY, ordinal INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE node_claims (node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE, locked_by TEXT,
  harness TEXT, harness_session TEXT, locked_at TEXT);
CREATE TABLE node_dispatch (node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE, verb TEXT,
  brief TEXT, model TEXT);
CREATE TABLE node_provenance (node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE, source TEXT,
  source_kind TEXT, source_project TEXT, source_session_id TEXT, source_harness TEXT, source_cwd TEXT,
  source_node_id TEXT, source_plan_path TEXT, source_inbox_msg TEXT, spawned_by_session TEXT,
  spawned_by_harness TEXT, spawned_by_cwd TEXT, think_session_id TEXT, think_output_path TEXT);
CREATE TABLE supersessions (node_id TEXT PRIMARY KEY REFERENCES nodes(id) ON DELETE CASCADE, successor_id TEXT,
  cause TEXT, reason TEXT, verified_at TEXT, evidence_pr INTEGER, surfaces TEXT, matched_surfaces TEXT);
CREATE TABLE sessions (node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  phase TEXT, harness TEXT, session_id TEXT, started_at TEXT, ended_at TEXT, ended_by TEXT, effort TEXT,
  observed_model TEXT, merge_grant TEXT, at TEXT, claimed_at TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE comments (node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  created_at TEXT, body TEXT, kind TEXT, title TEXT, details TEXT, difficulty TEXT, source TEXT,
  source_session_id TEXT, source_harness TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE encounters (node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  ts TEXT, evidence TEXT, session_id TEXT, voter_key TEXT, voter_kind TEXT, harness TEXT, jiv_id TEXT,
  effort TEXT, model TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE pull_requests (node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE, seq INTEGER NOT NULL,
  number INTEGER, url TEXT, merge_status TEXT, note TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE relations (node_id TEXT NOT NULL, related_node_id TEXT NOT NULL, type TEXT NOT NULL,
  listed_on TEXT NOT NULL, seq INTEGER NOT NULL);
CREATE TABLE findings (finding_id TEXT PRIMARY KEY, node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  created_at TEXT, body TEXT, block_cmd TEXT, block_excerpt TEXT, source_session_id TEXT, source_harness TEXT,
  resolved_at TEXT, resolved_by_session_id TEXT);
CREATE TABLE decisions (seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL, ts TEXT, source TEXT, data TEXT NOT NULL);
CREATE TABLE node_decisions (node_id TEXT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  event_id TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (node_id, event_id));
CREATE TRIGGER comments_seq_guard BEFORE INSERT ON comments WHEN NEW.seq < 0 BEGIN SELECT RAISE(ABORT, 'seq'); END;
)";
}

/// One ordinary v3 node row: `n` picks the id ("ab-%04d"), slug and ordinal.
inline std::string node_insert(int n, std::string_view title, std::string_view description,
                               std::string_view extras = "{}") {
  // Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. Without it
  // an apostrophe in a title would end the literal early and break the whole batch.
  auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // For n = 7 this gives id ab-0007, ordinal 7, slug node-7 and day 1 + 7 % 9 = 8, so 2026-01-08;
  // n = 9 wraps to day 01. The day stays within 1 to 9, which is why a literal 0 can stand before
  // it, but n must not be negative: -1 would give day 00. Id and slug are both unique, so using
  // the same n twice in one fill fails. The two times spell UTC differently, as Z and as +00:00,
  // so a reader of these rows meets both forms. `extras` is passed as an argument, so its braces
  // are not taken as format fields.
  return fmt::format(
      "INSERT INTO nodes (id, ordinal, slug, title, kind, status, priority, description, created_at, touched_at,"
      " extras) VALUES ('ab-{0:04d}', {0}, 'node-{0}', {1}, 'task', 'ready', 'p2', {2},"
      " '2026-01-0{3}T10:00:00Z', '2026-01-0{3}T11:00:00+00:00', {4});\n",
      n, quote(title), quote(description), 1 + n % 9, quote(extras));
}

/// Creates `db` in WAL mode with the v3 tables and runs `fill` on it; the file
/// is closed (and its log folded in) on return. The failure's text, or empty.
inline std::string build(const std::filesystem::path& db, const std::string& fill,
                         std::string_view schema_version = "3") {
  // SQLite creates a missing file but not missing directories. This overload throws on failure, so
  // such an error does not come back as the returned text.
  std::filesystem::create_directories(db.parent_path());
  auto c = store_conn::open_write(db);
  if (!c) return c.error().message();
  std::string sql = schema();
  // An empty `schema_version` leaves `graph_meta` without rows, giving a database that has the
  // tables but states no version. Another value changes only the `schema_version` row; the
  // `version` row stays 'sqlite:v3'. The value is pasted in without quoting, so it must not
  // contain an apostrophe.
  if (!schema_version.empty())
    sql += fmt::format("INSERT INTO graph_meta VALUES ('schema_version', '{}'), ('version', 'sqlite:v3');\n",
                       schema_version);
  // The fill comes last because its inserts need the tables above. It is appended as it stands and
  // must hold complete statements.
  sql += fill;
  // On failure the file stays on disk, since nothing here deletes it.
  if (auto r = c->exec(sql); !r) return r.error().message();
  return {};
}

}  // namespace jiv::graph_v3
