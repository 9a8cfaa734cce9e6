#pragma once
// The board in one glance: the per-rendering index every kanban view of the
// backlog places and orders nodes by, and the three short sections (just
// finished, in progress, on deck) the board verb prints. Nothing here calls
// GitHub; a node's pull-request fact comes from the on-disk status cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/ready/row_helpers.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::projections {

using json_text::Json;

/// The facts of one rendering over its node rows, computed once. It points into
/// the rows it was built from, which must outlive it unmoved.
class Board {
 public:
  /// `now_ms` replaces the clock reading (tests).
  Board(const std::vector<Json>& rows, const backlog_ready::IdSet& claimed,
        std::optional<std::int64_t> now_ms = std::nullopt);

  /// Orders the rows in place: projects by name, unscoped last, then by the
  /// ready selection's key; ties keep their order.
  void sort(std::vector<const Json*>& rows) const;
  /// As `sort`, but only the first `limit` places are settled; the rest follow
  /// in no particular order.
  void sort_first(std::vector<const Json*>& rows, std::size_t limit) const;
  /// The row's kanban column under this board's facts.
  std::optional<std::string> column(const Json& row) const;

  backlog_ready::RowRefs rows_by_id;
  backlog_ready::IdSet epics_with_child_progress;
  backlog_ready::IdSet in_progress_epic_ids;
  backlog_ready::IdSet claimed_in_progress_epic_ids;
  std::map<std::string, std::string> effective_priority;
  std::map<std::string, std::size_t> dependents_fanout;
  backlog_ready::IdSet orphan_ids;
  std::int64_t now_ms = 0;
};

/// The claimed node ids, or why the claim store could not be read.
using ClaimState = Result<backlog_ready::IdSet, std::string>;

inline constexpr std::string_view kFallbackNote = "no completions in the last 24h - showing the most recent";

/// {"just_finished", "in_progress", "on_deck"}, each a `section`. `now_ms`
/// replaces the clock reading (tests).
Json compute_board(const std::vector<Json>& rows, const std::optional<std::string>& project, const ClaimState& claims,
                   const std::optional<std::filesystem::path>& cache_dir,
                   std::optional<std::int64_t> now_ms = std::nullopt);
/// {"rows", "more", "note", "unknown"}.
Json section(Json rows, std::uint64_t more, std::optional<std::string_view> note, std::optional<std::string> unknown);
/// {"id", "title", "fact"}: the title cut to twelve words.
Json board_row(const Json& row, std::string fact);
/// "no PR yet", the cached checks verdict and its age, or the no-cached-row fact.
std::string in_progress_fact(const Json& row, std::int64_t now_ms, const std::optional<std::filesystem::path>& cache_dir);
/// "Nm ago", "Nh ago", "Nd ago"; "unknown age" below a minute in the future.
std::string format_age(double seconds);
/// "owner--repo" of the first ".../owner/repo/pull/N" in the text.
std::optional<std::string> slug_key_from_pr_url(std::string_view url);

/// Every node row of the store behind `graph_path`, non-objects kept, or the
/// store's error text.
Result<std::vector<Json>, std::string> live_rows(const std::filesystem::path& graph_path);
/// Three empty sections, each with `reason` as its "unknown".
Json unreadable_board(const std::string& reason);
/// Prints the document: compact JSON, or the three titled sections as text.
void emit_board(const Json& board, bool json);
/// `jiv backlog board [--project P] [--json]`.
int run_board(const std::vector<std::string>& args);

/// The usage-error line every projection verb prints for a word it does not take; returns 2.
int unexpected_argument(std::string_view verb, std::string_view word);

}  // namespace jiv::backlog::projections
