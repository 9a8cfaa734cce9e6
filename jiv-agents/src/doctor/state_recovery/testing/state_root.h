#pragma once
// A state root for the recovery tests: the five live stores under db/, parked
// copies under backups/state-root-migration/{stamp}/, and a stand-in
// executable whose digest the packet binds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "doctor/state_recovery/testing/sql_file.h"
#include "journal/event_store/schema.h"

namespace jiv::event_cli::recovery::testing {

/// An event as a store holds it: its id and line (row_hash is the line's digest).
struct StoredEvent {
  std::string event_id, line;
};

/// Creates an event store at `db` (the journal's own schema) holding `events`.
inline void event_db(const std::filesystem::path& db, const std::vector<StoredEvent>& events) {
  std::filesystem::create_directories(db.parent_path());
  auto c = event_store::open_store(db);
  ASSERT_TRUE(c) << c.error().text;
  for (const auto& e : events) {
    event_store::RowInput r;
    r.event_id = e.event_id;
    const auto h = event_store::sha256(e.line);
    r.row_hash.assign(h.begin(), h.end());
    r.ts_ms = 1000;
    r.type = "t";
    r.source = "test";
    r.line = e.line;
    auto n = event_store::insert_v2_row(*c, event_store::RowTable::events, r);
    ASSERT_TRUE(n && *n == 1) << e.event_id;
  }
}

inline constexpr const char* kApprovalsSchema = "CREATE TABLE approvals(id TEXT PRIMARY KEY, v);";
inline constexpr const char* kArchiveSchema =
    "CREATE TABLE nodes(id TEXT PRIMARY KEY, body); CREATE VIRTUAL TABLE nodes_fts USING fts5(body);";

/// A root under `at` with all five live stores, empty, and an empty backup directory.
inline std::filesystem::path state_root(const std::filesystem::path& at) {
  for (const char* f : {"questions", "decisions", "events"}) event_db(at / "db" / (std::string(f) + ".db"), {});
  sql_file(at / "db" / "approvals.db", kApprovalsSchema);
  sql_file(at / "db" / "graph-archive.db", kArchiveSchema);
  std::filesystem::create_directories(at / "backups" / "state-root-migration");
  return at;
}

/// The directory of one parked stamp under `root`.
inline std::filesystem::path stamp_dir(const std::filesystem::path& root, const std::string& stamp) {
  auto d = root / "backups" / "state-root-migration" / stamp;
  std::filesystem::create_directories(d);
  return d;
}

/// A small file standing for the running program.
inline std::filesystem::path stand_in_executable() {
  const auto p = jiv::testing::tree() / "bin" / "jiv";
  jiv::testing::write_file(p, "the program's bytes");
  return p;
}

}  // namespace jiv::event_cli::recovery::testing
