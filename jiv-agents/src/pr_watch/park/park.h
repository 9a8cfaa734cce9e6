#pragma once
// The PR watcher's parked pull requests. The watcher's tick (outside these
// programs) keeps one entry per pull request in two JSON state documents and
// parks an entry with a reason when it stops working on it; this is the reading
// and settling side: the rows people and tools see, and the writers that
// release or settle parks under each document's lock.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_park {

using Json = json_text::Json;

/// The watcher's four files under one state root.
struct Paths {
  std::filesystem::path state;     ///< the open PRs' state document
  std::filesystem::path delivery;  ///< the delivery pass's state document
  std::filesystem::path events;    ///< `events.jsonl` directly under the root
  std::filesystem::path err_log;   ///< the tick's error log

  /// The state root from `JIV_STATE_DIR`, else the `state_dir` setting of `base`, else the home's.
  static Paths resolve(const std::filesystem::path& base);
  /// The table of files under `root`, each layout entry placed where it lies today.
  static Paths for_root(const std::filesystem::path& root);
  /// `for_root` of the agents home's parent (".jiv" when it has none).
  static Paths from_home();
};

/// One active park of a state document.
struct Stored {
  std::string key;   ///< the store key as stored
  std::string slug;  ///< the key's repository part, lower case
  Json entry;        ///< the whole entry object
  std::uint64_t pr = 0;
  bool from_delivery = false;
};

/// The live head and state of one PR, or the probe's error text.
using Probe = std::function<Result<std::pair<std::string, std::string>, std::string>(std::uint64_t)>;

/// The live context of one working directory.
struct Ctx {
  Paths paths;
  std::string slug;         ///< "owner/name" in lower case; empty without a remote
  std::vector<Json> nodes;  ///< every backlog node, projected
  Probe probe;
  /// Unix seconds now; the system clock unless a caller replaces it.
  std::function<std::int64_t()> now;

  /// Never fails: no remote gives an empty slug, an unreadable graph no nodes.
  static Ctx live(const std::filesystem::path& cwd, Paths paths);
};

/// One parked entry as shown to people and tools (fields in JSON order).
struct Row {
  std::string key;
  std::uint64_t pr = 0;
  std::string slug, reason, reason_detail, node, node_status, pr_state;
  std::int64_t age_hours = -1;
  std::string parked_head;
  std::string bucket;  ///< "open", "finished" or "foreign"
};

/// Every active park of both documents, `delivery` winning a shared key, in key byte order.
std::vector<Stored> parked_rows(const Paths& paths);

/// The repository part (as stored) and the PR number of a store key, split at its first "#".
std::optional<std::pair<std::string, std::uint64_t>> split_key(std::string_view key);

/// One row per parked entry, in the same order.
std::vector<Row> list_rows(const std::vector<Stored>& stored, const Ctx& ctx);

/// The id and status of the first node carrying the PR; empty texts without one.
std::pair<std::string, std::string> node_for(const std::vector<Json>& nodes, const std::string& slug, std::uint64_t pr);

/// The newest merge-grant execution's phase, reason and exit code, else the
/// error log's newest reason for the PR, else the empty text.
std::string reason_detail(const Ctx& ctx, std::uint64_t pr);

/// The row's JSON object, keys in `Row` order.
Json row_json(const Row& row);

/// Writes a state document whole through a private temporary beside it; "no
/// parent dir" or "store write failed: {}".
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes);

/// Whether to unpark an entry: its store key, its object, whether it lies in `delivery`.
using Predicate = std::function<bool(const std::string&, const Json&, bool)>;

/// Releases the active parks the predicate picks (`parked` null, `retries` 0),
/// one `pr_watch_unparked` event each; the number released.
Result<std::uint64_t, std::string> unpark_where(const Paths& paths, const Predicate& pick, std::string_view by);

/// Marks the active parks of the listed keys "handled"; the number marked.
Result<std::uint64_t, std::string> mark_handled(const Paths& paths, const std::vector<std::string>& keys);

/// The three counts of a sweep.
struct SweepCounts {
  std::uint64_t unparked = 0, handled = 0, total = 0;
};

/// Settles the current repository's parks: finished ones handled, stale or moved ones released.
Result<SweepCounts, std::string> sweep(const Ctx& ctx);

/// The `pr-park` verb over the words after it, printing to `out` and `err`; 0, 1 or 2.
int run_to(std::span<const std::string> args, std::FILE* out, std::FILE* err);

/// `run_to` on the process's standard output and error.
int run(std::span<const std::string> args);

}  // namespace jiv::pr_park
