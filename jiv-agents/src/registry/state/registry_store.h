#pragma once
// The registry store: the agent registry document kept as rows of the tables
// `registry` and `registry_meta` of graph.db. Readers get the whole document in
// one deferred transaction; writers take the graph lock, open an IMMEDIATE
// transaction and get the document with its revision as a `Write`, which stores
// the next document, bumps the revision and commits, or rolls back when nothing
// changed. A store is always named by the agents home's `registry.json` path; the
// first open imports that legacy file and fences it (see registry_store.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/equal.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"
#include "registry/row/registry_doc.h"
#include "registry/state/internal/stored_row.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {

using Json = json_text::Json;
using state::StateError;

/// The table batch every open runs.
inline constexpr std::string_view kTablesDdl =
    "CREATE TABLE IF NOT EXISTS registry (\n    identity TEXT PRIMARY KEY,\n    ordinal INTEGER NOT NULL,\n    "
    "payload TEXT NOT NULL\n);\nCREATE TABLE IF NOT EXISTS registry_meta (\n    key TEXT PRIMARY KEY,\n    value "
    "TEXT NOT NULL\n);";

/// The store error: Invariant "registry store {path}: {cause}".
StateError failure(const std::filesystem::path& registry, std::string_view cause);

/// A write connection with both tables present and the legacy file imported.
Result<store_conn::Conn, StateError> open(const std::filesystem::path& registry);

/// The assembled document (metadata object plus `agents` as its rows).
Result<Json, StateError> read(const std::filesystem::path& registry);

/// The document and its revision, read from one snapshot.
struct Versioned {
  Json document;
  int64_t revision = 0;
  std::optional<std::string> reset_warning;  ///< the store's reset warning line, when it carries a mark
};
Result<Versioned, StateError> read_versioned(const std::filesystem::path& registry);

/// The stored metadata object and rows `read` assembles its document from,
/// read from one snapshot and failing as `read` fails, for a reader that
/// decodes the rows through what this process remembers of their texts.
struct StoredDocument {
  Json meta;
  std::vector<StoredRow> rows;
  int64_t revision = 0;
  std::optional<std::string> reset_warning;  ///< as `Versioned` has it
};
Result<StoredDocument, StateError> read_stored(const std::filesystem::path& registry);

/// A connection to a registry's store, lent by this thread's keeping: when the
/// lease ends, an open transaction is rolled back and the connection is kept
/// for the thread's next registry read or write of the same store file.
class ConnLease {
 public:
  ConnLease() = default;
  explicit ConnLease(store_conn::Conn c) : conn(std::move(c)) {}
  ConnLease(ConnLease&& o) noexcept = default;
  ConnLease& operator=(ConnLease&& o) noexcept;
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  ~ConnLease() { end(); }

  /// Rolls back what is open and hands the connection back (a failed rollback closes it).
  void end();

  store_conn::Conn conn;
  /// For a write on a kept connection: the stamp its file had when it was
  /// taken, and the automatic checkpoints the connection had run by then.
  std::optional<store_conn::FileStamp> taken;
  std::optional<std::uint64_t> checkpoints_then;
};

/// An open registry write: the graph lock and an IMMEDIATE transaction, held
/// until `commit` or destruction (which rolls back). The transaction ends
/// before the lock is released, so no other writer starts before it is gone.
class Write {
 public:
  Write(Write&&) noexcept = default;
  Write& operator=(Write&&) noexcept = default;
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  ~Write() = default;

  /// The document as loaded at begin (rows role-upgraded).
  const Json& document() const;
  /// The stored metadata object (the document without its rows), as loaded at begin.
  const Json& meta() const { return meta_; }
  /// The stored rows in order, as loaded at begin.
  const std::vector<StoredRow>& rows() const { return rows_; }
  /// The revision read at begin.
  int64_t revision() const { return revision_; }
  /// The registry path given to begin.
  const std::filesystem::path& path() const { return path_; }

  /// Stores `next` unless its content equals the loaded document; true when the
  /// document was stored and the revision raised by one. Ends the write on every path.
  Result<bool, StateError> commit(Json next) &&;

  /// As `commit(encode_registry(next))`, but a row equal to the one last encoded
  /// in its place keeps that encoding, and only rows whose stored form changed
  /// are written.
  Result<bool, StateError> commit_registry(const state::Registry& next) &&;

  /// One row of the loaded rows replaced by `row`, for commit_changed_rows.
  struct RowChange {
    size_t index = 0;
    const state::RegistryEntry* row = nullptr;
  };
  /// As `commit_registry` of the loaded rows with `changes` put in their places
  /// and the metadata of `head` (its rows are not looked at), for loaded rows
  /// that are all settled (see RowMemo): only the changed rows are encoded and
  /// compared. Declines with nothing, the write still open and untouched, when
  /// that would not store what `commit_registry` stores: the store carries a
  /// reset mark, a row is not stored at its place's ordinal, or a changed row
  /// needs a minted jiv id, moves to another identity or does not encode.
  Result<std::optional<bool>, StateError> commit_changed_rows(const state::Registry& head,
                                                              const std::vector<RowChange>& changes);

 private:
  friend Result<Write, StateError> begin(const std::filesystem::path& registry);
  Write() = default;
  // The commit's shared tail: the metadata row when its text changed (the text
  // remembered as the one `head` stores, when given), then the revision raised
  // once and the transaction committed.
  Result<void, StateError> write_meta_if_changed(const Json& meta, const state::Registry* head = nullptr);
  Result<void, StateError> raise_revision_and_commit();
  // Ends the lease and lets the lock go however a commit returns.
  struct EndOnExit {
    Write& w;
    ~EndOnExit() {
      w.conn_.end();
      w.lock_.reset();
    }
  };
  // Destroyed in reverse order: connection (its transaction) first, then document and path, lock last.
  std::optional<graph_store::BoundedLock> lock_;
  std::filesystem::path path_;
  Json meta_;
  std::string meta_text_;
  std::vector<StoredRow> rows_;
  mutable std::optional<Json> document_;  // assembled from meta_ and rows_ when first asked for
  std::optional<Json> reset_;             // the store's reset mark, while it has one
  int64_t revision_ = 0;
  ConnLease conn_;
};

/// The graph lock every registry write takes first (waited for up to 10 s),
/// without a transaction: while it is held no write can start, so what a read
/// finds meanwhile stays true until the lock goes.
Result<graph_store::BoundedLock, StateError> hold_writes(const std::filesystem::path& registry);

/// Takes the graph lock (10 s), opens the store, runs BEGIN IMMEDIATE and loads
/// the document and revision.
Result<Write, StateError> begin(const std::filesystem::path& registry);

/// The stored revision, inside the caller's transaction.
Result<int64_t, StateError> revision(store_conn::Conn& conn, const std::filesystem::path& registry);

/// Whether the store holds its tables and has imported the legacy file, so an
/// open finds nothing to set up, and the reset mark stored beside (when ready):
/// one statement, in the caller's transaction when it has one, so both answers
/// belong to the snapshot it goes on to read. A failed look is not ready.
struct Readiness {
  bool ready = false;
  std::optional<Json> mark;
};
Readiness readiness(store_conn::Conn& conn);

/// Assembles the document inside the caller's transaction.
Result<Json, StateError> load_document(store_conn::Conn& conn, const std::filesystem::path& registry);

/// Replaces the stored document inside the caller's transaction.
Result<void, StateError> save_document(store_conn::Conn& conn, const std::filesystem::path& registry, Json doc);

/// Equal content: both documents without `writer_rev`, objects compared ignoring
/// member order, integers never equal to floats.
bool same_content(const Json& a, const Json& b);

/// Retires the legacy file behind the migration fence and gives the document to import.
Result<Json, StateError> retire_registry(const std::filesystem::path& registry);

/// The document without the rows of agents named in `rm_tombstones.json`.
Json drop_removed(const std::filesystem::path& registry, Json doc);

/// The state root of a registry path: its directory, or that directory's parent
/// when the directory is named "agents"; nothing when there is none.
std::optional<std::filesystem::path> state_root_of(const std::filesystem::path& registry);

using json_text::json_equal;

/// Removes member `key` the way the stored document always has: the last member
/// moves into the removed member's place. True when it was present.
bool swap_remove(Json& object, std::string_view key);

}  // namespace jiv::registry_store
