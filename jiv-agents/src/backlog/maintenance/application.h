#pragma once
// The one write of a maintenance pass: the caps on the two deferring kinds, the
// candidate lists bundled for the write, and what their application changed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backlog/maintenance/detectors.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::maintenance {

/// The fixed cap of each deferring kind in one pass.
inline constexpr std::size_t kDeferCap = 10;

/// At most ten candidates: unchanged when they fit, else the first ten by `key`
/// (a stable sort) and the count dropped.
template <class T, class KeyFn>
std::pair<std::vector<T>, std::size_t> cap_by(std::vector<T> items, KeyFn key) {
  if (items.size() <= kDeferCap) return {std::move(items), 0};
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  const std::size_t dropped = items.size() - kDeferCap;
  items.resize(kDeferCap);
  return {std::move(items), dropped};
}

/// The caps' keys: the highest streak, and the oldest node, first; then the node id.
std::pair<std::int64_t, std::string> failure_defer_key(const FailureDefer& d);
std::pair<std::int64_t, std::string> stale_key(const Stale& s);

struct Applied {
  std::vector<std::string> rescoped, pruned;
  std::vector<json_text::Json> pr_url_backfilled, twins_dropped, harness_fixed, auto_deferred, stale_ready_deferred;
  std::vector<std::string> skipped_claimed;
  /// Something of the first seven lists was done.
  bool changed() const;
};

struct Candidates {
  std::span<const RescopeFix> rescope;
  std::span<const std::string> temp_leaks;
  std::span<const PrUrlFix> pr_urls;  ///< the resolvable fixes only
  std::span<const HarnessMismatch> twins, shape_fixes;
  std::span<const FailureDefer> failure_defers;
  std::span<const Stale> stale_ready;
  std::int64_t ready_staleness_days = 21;

  bool empty() const;
  /// Applies every candidate to `rows` in memory, skipping the nodes of `skip`;
  /// `now` is the pass clock of this attempt.
  Applied apply(std::vector<json_text::Json>& rows, const std::set<std::string>& skip,
                std::chrono::system_clock::time_point now) const;
  Applied apply(std::vector<json_text::Json>& rows, const std::set<std::string>& skip) const;
};

/// The twin step: drops the wrong-harness session rows whose kept twin exists.
void apply_twin_drops(std::span<const HarnessMismatch> twins, std::vector<json_text::Json>& rows,
                      const std::set<std::string>& skip, Applied& applied);

/// The live claims read inside each attempt of the guarded write.
using AttemptClaims = std::function<Result<std::set<std::string>, std::string>(const std::vector<json_text::Json>&)>;

/// Why the guarded write did not land.
struct ApplyFailure {
  bool claims_unavailable = false;
  graph_store::StoreError error;
};

/// The candidates applied through the store's guarded mutation (30 s lock
/// deadline), each attempt re-reading the claims; `applied` holds the attempt
/// whose write was accepted (or the last one).
Result<void, ApplyFailure> apply_guarded(const std::filesystem::path& graph_path, const Candidates& candidates,
                                         const std::set<std::string>& start_claims, const AttemptClaims& claims,
                                         Applied& applied);

}  // namespace jiv::backlog::maintenance
