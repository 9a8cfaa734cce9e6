#pragma once
// The process's copy of its last whole-graph export, so that a writer that
// exports, writes and exports again pays for the tables once. A copy is served
// only while the store provably holds what it was read from; after this
// process's own write it is brought up to date by reloading just the rows that
// write can have changed, and after other connections' commits by reloading
// just the nodes whose stored rows differ.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest/sha256.h"
#include "base/result/result.h"
#include "graph/db/db_error.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::graph_store {
struct PriorStatuses;
}

namespace jiv::backlog::export_cache {

using graph_store::Rows;

/// Where a store stood when it was looked at: enough to prove later that no
/// commit happened in between.
struct Mark {
  std::string db;  ///< the database file
  std::uint64_t inode = 0;
  std::vector<std::uint32_t> header;  ///< the wal-index header
  std::int64_t data_version = 0;      ///< of the cache's own connection
  bool operator==(const Mark&) const = default;
};

/// Each exported row's place in stored order: its ordinal and whether it is a raw row.
struct RowPlace {
  std::int64_t ordinal = 0;
  bool raw = false;
};

/// The store's mark as `conn` (outside any write transaction) would read it
/// now, or nothing when it cannot be had (not WAL, a writer between the
/// header's copies, a connection inside a write transaction).
std::optional<Mark> mark_of(store_conn::Conn& conn);

/// The rows the export of `conn` would give now under `claims`, when the copy
/// holds them or can be brought up to them; `at` is the mark they stand for.
std::optional<Rows> lookup(store_conn::Conn& conn, const std::map<std::string, model::NodeClaim>& claims,
                           Mark* at = nullptr);

/// `lookup` without a copy: the copy itself, which is never changed in place
/// (a write the copy follows replaces it), so it stays valid while held.
std::shared_ptr<const Rows> lookup_shared(store_conn::Conn& conn, const std::map<std::string, model::NodeClaim>& claims,
                                          Mark* at = nullptr);

/// The rows `lookup_shared` gave with each row's own defaults filled and then
/// finished as `graph_store::finish_defaults(rows, true)` finishes them (lock
/// fields, readiness overlay, child lists; non-objects kept in their places),
/// row for row; worked out when asked for the second time for one copy and
/// brought up to date with it where a followed write or catching up put rows
/// in place. Nothing when `rows` is no longer the copy, or on the first asking.
/// With `ids_once`, whether every row has an id and no id is held twice.
std::shared_ptr<const Rows> finished(const std::shared_ptr<const Rows>& rows, bool* ids_once = nullptr);

/// Where each member of one row goes in canonical key order (as
/// `graph_store::KeyOrder` puts them): the k-th member in that order is the
/// row's member at `[k]`; empty for a row that is not an object.
using KeyPlaces = std::vector<std::uint32_t>;

/// The key places of the rows `finished` gave, row for row, when
/// `finished_rows` is what it gives now; worked out on the first asking and
/// brought up to date with the finished rows. Nothing when `finished_rows` are
/// no longer the kept finished rows.
std::shared_ptr<const std::vector<KeyPlaces>> finished_key_places(const std::shared_ptr<const Rows>& finished_rows);

/// The prior statuses of `finished`, the finished rows `finished` gave for the
/// copy `rows` (both still held by the caller): `graph_store::prior_statuses(*finished, *rows)`,
/// worked out on the first asking and brought up to date with the copy where
/// a followed write or catching up put rows in place. Nothing when `finished`
/// is no longer the copy's finished rows, or when the rows do not fit.
std::shared_ptr<const graph_store::PriorStatuses> prior_statuses(const std::shared_ptr<const Rows>& rows,
                                                                 const std::shared_ptr<const Rows>& finished);

/// The rows `lookup_shared` gave in canonical form (`graph_store::canonicalize_entries`
/// of a copy), row for row; worked out on the first asking and kept up to date
/// with the copy. Nothing when `rows` is no longer the copy.
std::shared_ptr<const Rows> canonical(const std::shared_ptr<const Rows>& rows);

/// The rows a single-row write hands to its change: a copy of the copy's rows,
/// kept from this process's last such write and brought up to the copy, so that
/// a write copies only the rows that moved since instead of the whole graph.
struct Working {
  Rows rows;
  std::vector<std::string> texts;  ///< the graph JSON text of `rows[i]`, where `known[i]`
  std::vector<char> known;
};

/// The kept working rows of `rows` (the copy, as `lookup_shared` gave it and
/// the caller still holds it), taken out of the copy: equal to `*rows` value for
/// value, with the texts known for the rows that did not move since they were
/// kept. Nothing when none are kept for these rows.
std::optional<Working> take_working(const std::shared_ptr<const Rows>& rows);

/// Keeps `w` as the working rows of the copy `rows`, which the caller still
/// holds: wherever `w.known[i]`, `w.rows[i]` equals `(*rows)[i]` value for value
/// and `w.texts[i]` is its text; the other rows are taken from the copy when
/// next asked for. Dropped when `rows` is no longer the copy. A write the copy
/// follows marks the rows it reloads; catching up with other connections'
/// commits voids the working rows whole.
void keep_working(const std::shared_ptr<const Rows>& rows, Working w);

/// One row's graph JSON text, with where each of its top-level members starts.
struct RowText {
  /// Marks a member whose value is null in `members`.
  static constexpr std::uint32_t kNull = 0x80000000u;
  std::string text;
  /// Each member's offset in `text` (where its indent starts), `kNull` or-ed in
  /// for a null value; empty for a row that is not an object with members.
  std::vector<std::uint32_t> members;
};

/// The texts the last locked mutation hashed for its content version, kept
/// with the copy's canonical form, so that the next one writes out only the
/// rows that changed and hashes only from the first of them on.
struct MutationTexts {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  /// Rows hashed between two kept hash states.
  static constexpr size_t kCheckpointRows = 64;
  /// The after rows' texts, in the order they were hashed.
  std::vector<RowText> rows;
  /// By position in the canonical form: the entry of `rows` whose row was found
  /// to have the same members but for nulls, in the same order and with the
  /// same text, as the canonical row there (its child list aside, which may
  /// have been worked out again since); `kNone` when there is none, or the
  /// canonical row there was put in place since.
  std::vector<std::uint32_t> alike_to;
  /// The hash state after rows [0, k * kCheckpointRows), for k = 0, 1, ...
  std::vector<digest::Sha256> checkpoints;
  /// Forgets every link to the canonical rows; the texts and hash states stand.
  void forget_rows() { std::fill(alike_to.begin(), alike_to.end(), kNone); }
};

/// The kept mutation texts, taken out of the copy, when `canonical_rows` is the
/// copy's canonical form (as `canonical` gave it, still held by the caller):
/// their links hold for its rows as they are. `generation` names the canonical
/// form's state for `keep_mutation_texts`. Nothing when `canonical_rows` is
/// not the copy's; an empty set when it is but none are kept.
struct TakenTexts {
  MutationTexts texts;
  std::uint64_t generation = 0;
};
std::optional<TakenTexts> take_mutation_texts(const Rows& canonical_rows);

/// Keeps `texts`, whose links were worked out against `canonical_rows`, with
/// the copy. Their links are dropped (the texts kept) when the canonical form
/// moved on from `generation` meanwhile; nothing is kept when there is no
/// copy. Rows the canonical form puts in place later lose their links then.
void keep_mutation_texts(const Rows& canonical_rows, std::uint64_t generation, MutationTexts texts);

/// Counts one whole-graph read from the tables and says whether to keep it:
/// only from a process's second on, so that a one-shot verb, which reads the
/// graph once, pays neither for the copy nor for the cache's connection.
bool worth_keeping();

/// Keeps an export read between two equal marks (`before` taken ahead of the
/// read; the mark is taken again here) under `claims`, with the stored rows it
/// was built from, so that it can later catch up with other connections.
void store(store_conn::Conn& conn, const Mark& before, const Rows& rows, std::vector<RowPlace> places,
           const std::map<std::string, model::NodeClaim>& claims);
/// `store` of rows the caller shares and no longer changes.
void store_shared(store_conn::Conn& conn, const Mark& before, std::shared_ptr<Rows> rows, std::vector<RowPlace> places,
                  const std::map<std::string, model::NodeClaim>& claims);

/// Drops the copy.
void clear();

/// Runs `probe` in each catching up with other connections' commits, after the
/// store has been read and before that read is proved to be of the store as it
/// stands, so that a test can land a commit there; empty for none.
void set_catch_up_probe(std::function<void()> probe);

/// What the copy has done in this process so far (read by tests and benchmarks).
struct Stats {
  std::uint64_t hits = 0;      ///< exports served from the copy
  std::uint64_t stored = 0;    ///< exports kept
  std::uint64_t followed = 0;  ///< own writes the copy followed row by row
  std::uint64_t dropped = 0;   ///< own writes that dropped the copy
  std::uint64_t finished = 0;  ///< finished rows served from the copy, kept or brought up to date
  std::uint64_t caught_up = 0;  ///< exports served from a copy brought up to others' commits
  std::uint64_t canonical = 0;  ///< canonical forms served from the copy, kept or brought up to date
  std::uint64_t working = 0;    ///< single-row writes that started from the kept working rows
  std::uint64_t texts = 0;      ///< locked mutations that started from kept mutation texts
  std::uint64_t prior = 0;      ///< prior statuses served from the copy, kept or brought up to date
};
Stats stats();

/// This process's write to a store, followed so that the copy can follow it.
/// Made inside the write transaction (after BEGIN IMMEDIATE): it is armed only
/// when the copy holds the store as it stands then. The caller names the node
/// ids it writes and the rows the store rewrote on its own; `around` records
/// the nodes related to them, and is called before the write and again after
/// it. After the commit, `committed` reloads those rows and keeps the copy when
/// the store moved by exactly this one commit; otherwise the copy is dropped.
class OwnWrite {
 public:
  explicit OwnWrite(store_conn::Conn& conn);
  OwnWrite(const OwnWrite&) = delete;
  OwnWrite& operator=(const OwnWrite&) = delete;

  /// True while the copy can still follow this write.
  bool armed() const { return armed_; }
  /// The write changes something the copy cannot follow row by row (a new,
  /// deleted or raw row): the copy is dropped after the commit.
  void give_up() { armed_ = false; }
  /// Adds rows to reload: `ids` and every node at either end of, or listing,
  /// a relation that touches one of them, as the transaction sees it now.
  void around(store_conn::Conn& conn, const std::vector<std::string>& ids);
  /// Adds rows to reload as they are.
  void also(const std::string& id) { reload_.push_back(id); }
  /// After a successful COMMIT on the write connection.
  void committed();

 private:
  std::string db_;
  std::uint32_t change_in_ = 0;
  bool armed_ = false;
  bool seen_ = false;  // an armed write that was begun on a cached store
  std::vector<std::string> reload_;
};

}  // namespace jiv::backlog::export_cache

namespace jiv::backlog {

/// `export_rows` shared with the process's copy instead of copied from it.
Result<std::shared_ptr<const graph_store::Rows>, DbError> export_shared(store_conn::Conn& conn);

/// The whole-graph export read from the tables (never the copy) under the
/// given claims; with `places`, each row's place in stored order beside it.
Result<graph_store::Rows, DbError> export_with(store_conn::Conn& conn,
                                               const std::map<std::string, model::NodeClaim>& claims,
                                               std::vector<export_cache::RowPlace>* places);

}  // namespace jiv::backlog
