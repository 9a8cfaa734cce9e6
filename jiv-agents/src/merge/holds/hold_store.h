#pragma once
// Where merge holds are stored and how every write is proven: a plan hold is a
// `dispatch_hold` block in the front matter of the node's plan (edited as text
// under a per-plan lock, written atomically, undone when the read-back
// disagrees); a node hold is the `dispatch_hold` member of the node's graph row,
// written through the graph store's guarded mutation.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backlog/ready/dispatch_hold.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"
#include "os/file_lock/file_lock.h"

namespace jiv::merge_hold {

/// The plan's text, read as a regular file of at most the plan cap; the error's text.
Result<std::string, std::string> read_text_file(const std::filesystem::path& plan);

/// The plan a node's hold lives in: the row's resolved `plan_path` when that
/// file exists; none sends the hold to the node's row.
std::optional<std::filesystem::path> resolve_plan(const json_text::Json& row, std::string_view node_id);

/// How long a plan's lock is waited for.
inline constexpr std::chrono::milliseconds kPlanLockWait{10'000};

/// The exclusive lock "{plan}.lock" beside a plan, held for one whole hold
/// operation; released when the value is dropped.
class PlanLock {
 public:
  /// Takes the lock, polling every 50 ms until `wait` passes; the error receipt
  /// ("hold lock open failed", "hold lock failed", "hold lock timeout ...").
  static Result<PlanLock, json_text::Json> acquire(const std::filesystem::path& plan,
                                                   std::chrono::milliseconds wait = kPlanLockWait);

 private:
  explicit PlanLock(file_lock::FileLock lock) : lock_(std::move(lock)) {}
  file_lock::FileLock lock_;
};

/// The temporary name of a write over `target`: ".{name}.hold.tmp" beside it,
/// the name taken as text with invalid UTF-8 replaced, "plan" without one.
std::filesystem::path hold_temp_path(const std::filesystem::path& target);

/// Replaces `path` with `bytes` through `hold_temp_path` (synced, renamed, the
/// directory synced); the error's text.
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes);

/// Writes `text` over the plan and reads the row's hold back; a read-back other
/// than `wanted` restores `restore` and answers the error receipt.
Result<void, json_text::Json> write_proven(const std::filesystem::path& plan, std::string_view text,
                                           const json_text::Json& row, std::string_view restore,
                                           backlog_ready::HoldState wanted);

/// `text` with `block` as the last lines of its front matter, or none when the
/// text has no front matter opened and closed by exact "---" lines.
std::optional<std::string> insert_before_closing_fence(std::string_view text, std::string_view block);

/// `text` without the first `dispatch_hold` block of its front matter, or none
/// when there is no front matter or no such block in it.
std::optional<std::string> remove_hold_block(std::string_view text);

/// The YAML block of `hold` (its members as quoted strings, two-space indent)
/// under the key `dispatch_hold`; the emitter's error text.
Result<std::string, std::string> hold_block(const json_text::Json& hold);

/// The `reason`, `release_when` and `set_by` of a plan's hold, each empty when
/// missing or not a string (all three empty when there is no readable block).
struct HoldFields {
  std::string reason, release_when, set_by;
};
HoldFields existing_hold_fields(const std::filesystem::path& plan);

/// What a test replaces in `mutate_node_hold`: the wait between attempts, a
/// step run between an attempt's read and its write, and the graph lock's wait.
struct NodeHoldSeams {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(int attempt)> before_write;
  std::chrono::milliseconds lock_wait{10'000};
};

/// Sets (`hold`) or removes (none) the `dispatch_hold` member of the node's row,
/// up to three attempts against lock contention and version conflicts; the
/// store's outcome (the rows written are its `rows`), or the error receipt.
/// The outcome is handed back whole: dropping it gives a graph's worth of rows
/// back to the store for its next copy, which rows moved out of it would not.
Result<graph_store::MutateOutcome, json_text::Json> mutate_node_hold(const std::filesystem::path& graph, std::string_view node_id,
                                                            const std::optional<json_text::Json>& hold,
                                                            const NodeHoldSeams& seams = {});

}  // namespace jiv::merge_hold
