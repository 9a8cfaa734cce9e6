#pragma once
// The connections every program opens the backlog graph database (graph.db)
// through, and its content versions; its place, metadata and schema checks
// live in graph/db (graph_meta.h, included here for every caller). Opening is
// where a database from an older release is brought up to date: the first open
// after an upgrade sets up every table and trigger, imports the legacy layouts
// and records that in `graph_meta`; later opens check the markers and do
// almost nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "graph/db/graph_meta.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog {

using Json = json_text::Json;

// ---- versions ----------------------------------------------------------------

/// "sqlite:" and the SHA-256 over each row's indented ASCII JSON followed by a zero byte.
std::string content_version(const std::vector<Json>& rows);
/// The stored write counter; 0 without a database, table or key. Never creates anything.
Result<int64_t, DbError> api_version(const std::filesystem::path& graph_path);

// ---- connections -------------------------------------------------------------

/// A write connection; creates the database and runs the set-up (under the graph lock) when due.
Result<store_conn::Conn, DbError> open(const std::filesystem::path& graph_path);
/// A write connection doing the set-up itself, without the lock: the caller holds
/// the graph lock or knows the database is set up.
Result<store_conn::Conn, DbError> open_connection(const std::filesystem::path& graph_path);
/// A read-only connection; a missing or not yet set-up database is set up first.
Result<store_conn::Conn, DbError> read_connection(const std::filesystem::path& graph_path);

/// A write connection to the graph and the file (device and inode) it was
/// opened on, which the process may keep open for its next write (`keep`).
/// Closed when dropped; SQLite itself skips the checkpoint and leaves the
/// "-wal" and "-shm" names alone when the path no longer names its file.
class WriteConnection {
 public:
  WriteConnection(store_conn::Conn conn, std::uint64_t dev, std::uint64_t ino)
      : conn_(std::move(conn)), dev_(dev), ino_(ino) {}

  store_conn::Conn& conn() { return conn_; }

 private:
  friend void keep(WriteConnection c);
  friend Result<bool, DbError> still_serves(WriteConnection& c, const std::filesystem::path& graph_path);
  store_conn::Conn conn_;
  std::uint64_t dev_ = 0, ino_ = 0;
};

/// A write connection as `open_connection` (`lock_held`) or `open` gives it,
/// with the file it opened.
Result<WriteConnection, DbError> open_keepable(const std::filesystem::path& graph_path, bool lock_held);
/// Whether `c` still serves `graph_path` as a fresh open would: no migration
/// fence is up (waited for as an open waits; a fence still held fails), the
/// path still names the file it opened, and the set-up checks an open makes
/// find nothing to do (no set-up, legacy or archive import, marker or
/// change-capture alignment due).
Result<bool, DbError> still_serves(WriteConnection& c, const std::filesystem::path& graph_path);
/// Makes `c`, a write connection another store of this program opened on the
/// graph's database (the registry's, say), what `open` gives when the database
/// is set up: a writer of the graph (writer function, foreign keys on) after
/// the ordinary open's checks. False, with `c` left as it was, when it is not
/// outside a transaction on that database, when a set-up is due, or while the
/// backlog is shared or was (its change capture is for the graph's own
/// connections); an error as the ordinary open fails. The database's schema is
/// then read once for both stores.
Result<bool, DbError> adopt_writer(store_conn::Conn& c, const std::filesystem::path& graph_path);
/// The connection this process kept from a write to `graph_path`, handed out
/// (and no longer kept) when it `still_serves`; otherwise none, and one kept
/// for this graph is closed. A held migration fence fails as an open fails.
Result<std::optional<WriteConnection>, DbError> take_kept(const std::filesystem::path& graph_path);
/// Keeps `c` open for this process's next write to its graph, in place of the
/// one kept before; one inside a transaction closes instead. The kept one
/// closes at process exit (a forked child never closes its parent's).
void keep(WriteConnection c);
/// Closes the connection this process keeps, if any.
void close_kept();
/// Connections this thread has opened to graph databases (for tests).
std::uint64_t connections_opened();

/// The stored content version; "SQLite graph has no version" when missing.
/// Each node row's version (`nodes` then `nodes_raw`), of every row or only `ids`; an error's text.
Result<std::map<std::string, std::int64_t>, std::string> row_versions(
    const std::filesystem::path& graph_path, const std::optional<std::vector<std::string>>& ids);
/// The content version the views were last rendered at: none when unset or no
/// database file exists (none is made); an error's text.
Result<std::optional<std::string>, std::string> rendered_version(const std::filesystem::path& graph_path);
Result<std::string, DbError> version(const std::filesystem::path& graph_path);

// ---- legacy imports --------------------------------------------------------------

/// Imports a legacy `entries` table, or stamps a new empty database.
Result<void, DbError> import_if_needed(store_conn::Conn& conn);
/// Moves a leftover legacy graph.json into `backups` once it cannot hold unimported rows.
Result<void, DbError> retire_graph_json(store_conn::Conn& conn, const std::filesystem::path& graph_path);
/// True when graph-archive.json exists beside the graph and is not yet imported.
Result<bool, DbError> archive_needs_import(store_conn::Conn& conn, const std::filesystem::path& graph_path);
/// Folds graph-archive.json into the node tables once.
Result<void, DbError> archive_import_if_needed(store_conn::Conn& conn, const std::filesystem::path& graph_path);

namespace decisions {

/// The one-time import of `decisions.jsonl` beside the graph into the decision
/// tables, all or nothing, marked done by `decisions_imported` in the same
/// transaction. A line that does not parse is warned about and passed over; an
/// invalid event or a link to a missing decision fails the import.
Result<void, std::string> import_if_needed(store_conn::Conn& conn, const std::filesystem::path& graph_path);

}  // namespace decisions

}  // namespace jiv::backlog
