#pragma once
// The state every store request works against: the store named, the lane's
// settings, the locks that order reads against writes, the cached graph keyed
// by the store's content version, and the records of recent writes. The keeper
// shares one for its whole life; the one-shot lane builds one per request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"
#include "protocol/wire/drift.h"

namespace jiv::backlog {
struct RowQuery;
}

namespace jiv::graph_keeper {

using Json = json_text::Json;
using graph_store::Rows;

/// A refusal as the reply words it: the kind word and the message.
struct Fail {
  std::string kind;
  std::string message;
  static Fail invalid(std::string m) { return {"invalid", std::move(m)}; }
};
/// The kind word and display text of a store error.
Fail from_store(const graph_store::StoreError& e);

template <class T>
using Out = Result<T, Fail>;

using Mono = std::chrono::steady_clock::time_point;

/// One remembered write, by the caller's request id.
struct WriteLedgerEntry {
  std::string request_id;
  std::optional<Json> reply;  ///< absent while the write runs
  Mono touched_at;
};

/// The inclusive upper bounds of the lock-wait buckets, in milliseconds.
inline constexpr std::array<std::uint64_t, 12> kWaitMsBounds = {
    1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, UINT64_MAX};

/// The counters of the current write-gate window.
struct GateMetrics {
  Mono window_started;
  unsigned __int128 window_started_ms = 0;
  std::array<std::uint64_t, 12> wait_ms_counts{};
  std::uint64_t mutation_count = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t retry_count = 0;
};

/// Which file a socket path named when the keeper bound it.
struct SocketIdentity {
  std::int32_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const SocketIdentity&) const = default;
};

/// One cached copy of the store: immutable once built, shared by reference.
class CachedGraph {
 public:
  CachedGraph(std::string version, std::shared_ptr<const Rows> entries)
      : version_(std::move(version)), entries_(std::move(entries)) {}
  const std::string& version() const { return version_; }
  const std::shared_ptr<const Rows>& entries() const { return entries_; }
  /// The entries as one compact JSON array, written on first use and shared
  /// by every later reply; empty when it could not be written.
  std::shared_ptr<const std::string> entries_text() const;
  /// The same with each row's computed reading added, as a read answers
  /// rows that carry no live claim; written once, like the entries text.
  std::shared_ptr<const std::string> read_text() const;

 private:
  std::string version_;
  std::shared_ptr<const Rows> entries_;
  mutable std::once_flag text_once_;
  mutable std::shared_ptr<const std::string> text_;
  mutable std::once_flag read_once_;
  mutable std::shared_ptr<const std::string> read_text_;
};

struct StoreState {
  std::filesystem::path graph;
  bool canonical = false;
  std::chrono::seconds lock_timeout{10};
  std::optional<std::filesystem::path> events;
  std::optional<SocketIdentity> socket_identity;
  std::optional<drift::ExeFingerprint> start_fingerprint;

  /// Orders reads of the store against whole-store writes inside one process.
  std::shared_mutex store_lock;
  /// Held shared by every socket request, exclusively by a drain.
  std::shared_mutex request_gate;
  std::shared_mutex cache_lock;
  std::shared_ptr<const CachedGraph> cached;  ///< under `cache_lock`
  /// Makes loading single-flight.
  std::mutex load_lock;

  std::mutex ledger_mu;
  std::deque<WriteLedgerEntry> write_ledger;
  std::mutex gate_mu;
  GateMetrics gate;
  std::mutex last_write_mu;
  std::optional<Mono> last_write_at;

  /// The monotonic clock of the ledger and the gate (tests step it by hand).
  std::function<Mono()> mono = [] { return std::chrono::steady_clock::now(); };
  /// Runs inside a load between reading the rows and reading the version again
  /// (tests land a write there).
  std::function<void()> between_load_reads;
};

/// The result of a gated read: the cached graph itself, or rows read but not kept.
struct GatedRead {
  std::shared_ptr<const CachedGraph> cached;  ///< set for the cached graph
  std::string version;
  std::shared_ptr<const Rows> entries;
  bool is_cached() const { return cached != nullptr; }
};

/// A JSON array holding `rows`, moved in.
Json array_of(Rows rows);

/// An empty JSON object with room for `members` members. An object's members
/// are copied, not moved, when it grows, so an answer that puts a whole graph's
/// rows before other members makes its room first.
Json object_with_room(std::size_t members);

/// Appends the compact text of a reply; a long array (a whole graph's rows)
/// is written on a few threads.
void append_reply_text(std::string& out, const Json& v);

/// The `unreadable` refusal naming the store's database file.
Fail sqlite_unreadable(const std::filesystem::path& graph, std::string_view text);

/// The cached graph when it exists and belongs to `version`.
std::shared_ptr<const CachedGraph> cached_hit(StoreState& st, std::string_view version);
/// The gated read; takes the cache and load locks, never the store lock.
Out<GatedRead> read_graph_gated(StoreState& st);
/// The gated entries and the version they belong to; the caller holds the store lock shared.
Out<std::pair<std::shared_ptr<const Rows>, std::string>> cached_entries_gated(StoreState& st);
/// The store's entries under the store lock held shared: the gated ones, or
/// with `keep_malformed` every stored value read fresh.
Out<std::shared_ptr<const Rows>> cached_entries(StoreState& st, bool keep_malformed);
/// Every stored value read fresh, as stored.
Out<Rows> read_state(StoreState& st);
/// The store's content version.
Out<std::string> state_version(StoreState& st);
/// The row query of a request's `params`.
Out<backlog::RowQuery> row_query(const Json& params);
/// The rows of `query` read fresh; non-objects dropped unless `keep_malformed`.
Out<Rows> query_entries(StoreState& st, const backlog::RowQuery& query, bool keep_malformed);
/// Node id to row version, for every row or for `ids`, ordered by id.
Out<std::map<std::string, std::int64_t>> row_versions(StoreState& st, const std::vector<std::string>* ids);
/// Drops the cached graph, so that the next gated read loads again.
void refresh_cache_after_publish(StoreState& st);

/// The `read_file` method.
Out<Json> handle_read_file(StoreState& st);
/// The `read_archive` method.
Out<Json> handle_read_archive(const Json& params);
/// The graph file text of rows: `{"entries": ...}` indented, and a line feed.
std::string serialize_graph_file(const Rows& rows);
/// The byte count of a write for the gate counters.
std::uint64_t outcome_gate_bytes(const graph_store::MutateOutcome& outcome);
/// The archived rows of `path` with defaults filled; an absent file is empty.
Out<Rows> read_archive(const std::filesystem::path& path, bool keep_malformed);
/// The live rows, then the archived rows whose ids are not live.
Rows entries_with_archive(const Rows& live, const std::filesystem::path& archive);

}  // namespace jiv::graph_keeper
