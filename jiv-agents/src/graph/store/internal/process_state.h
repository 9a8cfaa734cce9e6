#pragma once
// Process-wide state of the graph store, all in one place. Everything else in
// the area reads the store and the file system afresh on every call.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph/model/model.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/export_cache.h"
#include "store/store_conn/kept_conn.h"

namespace jiv::backlog::export_cache {
/// The copy itself (its rows, the stored rows they were read from and what was
/// worked out from them); defined with the copy's code.
struct Entry;
struct DropEntry {
  void operator()(Entry* e) const;
};
}  // namespace jiv::backlog::export_cache

namespace jiv::graph_store::internal {

// ---- kept between calls ----

/// The write connection the last graph write of this process left open for the
/// next one, taken by whichever thread writes next: a process writes one graph
/// almost always, so one is kept.
store_conn::KeptConns& kept_writer();

/// The process's copy of its last whole-graph export, so that a writer that
/// exports, writes and exports again pays for the tables once; with the copy's
/// own read connection, which proves the copy current, behind one lock.
struct ExportCopy {
  std::mutex mu;
  pid_t pid = ::getpid();  ///< a forked child drops what it inherited
  /// The copy's read connection, kept here between uses and checked out for
  /// each under `mu`; and the file it was opened on, which a copy must have
  /// been read through to be kept.
  store_conn::KeptConns watcher{store_conn::Proof::SameFile, 1};
  std::string watched_db;
  std::uint64_t watched_inode = 0;
  std::unique_ptr<backlog::export_cache::Entry, backlog::export_cache::DropEntry> entry;
  backlog::export_cache::Stats stats;
  std::uint64_t reads = 0;               ///< whole-graph reads from the tables
  std::function<void()> catch_up_probe;  ///< tests land a commit here
};
ExportCopy& export_copy();

/// A spent row set kept for the next copy to be written into (see spare_rows.h).
struct SpareRows {
  std::mutex mu;
  Rows rows;
};
SpareRows& spare_rows();

/// The node claims read from the claim store, with the times its directory and
/// files had then: every node read projects them, and they rarely change.
struct ClaimsSeen {
  using Stamp = std::optional<std::filesystem::file_time_type>;
  struct Fingerprint {
    Stamp dir, db, wal;
    bool operator==(const Fingerprint&) const = default;
  };
  std::mutex mu;
  std::optional<Fingerprint> fingerprint;
  std::map<std::string, backlog::model::NodeClaim> claims;
};
ClaimsSeen& claims_seen();

/// Where one thread last found a lock's directory: the absolute parent path a
/// store path gave, the resolved path of that directory, and the directory's
/// identity. Resolving walks every component of the path (a stat and a
/// readlink each) and a registry write takes the lock many times a minute, so
/// the resolved path is reused while both spellings still lead to that same
/// directory.
struct ResolvedDir {
  std::string given;
  std::filesystem::path resolved;
  dev_t dev = 0;
  ino_t ino = 0;
};
std::vector<ResolvedDir>& resolved_dirs();

// ---- registered and counted ----

/// The gates of node creation and lifecycle verbs, each slot filled once by
/// the module above that owns the gate (see graph_store::write_gates).
WriteGates& write_gates();

// ---- this thread's last call, for tests and benchmarks ----

/// Connections this thread has opened to graph databases.
std::uint64_t& connections_opened();
/// How long this thread's last locked mutation held the graph lock.
std::chrono::nanoseconds& last_lock_hold();
/// Whether this thread's last locked mutation went the narrow way.
bool& last_mutation_narrowed();
/// How long this thread's last single-row write held the graph lock.
std::chrono::nanoseconds& last_write_hold();

// ---- scratch ----

/// A text buffer of this thread's child-list comparisons, reused so that each
/// comparison does not allocate one.
std::string& child_list_text();

}  // namespace jiv::graph_store::internal
