#pragma once
// The default work tracker: the system's own backlog graph, read only. Every
// operation of one tracker shares one read of the graph's rows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tracker/core/tracker.h"

namespace jiv::tracker {

/// The backlog graph as a tracker: rows become records, status "done" and
/// "superseded" are closed, and the graph-only fields are the sidecar.
class GraphTracker final : public Tracker {
 public:
  /// The tracker of the graph anchor the org board names; nothing is read yet.
  GraphTracker();
  /// The tracker of the graph anchor at `graph_path`; nothing is read yet.
  explicit GraphTracker(std::filesystem::path graph_path);

  std::string_view name() const override { return "graph"; }
  Result<TrackerNode, TrackerError> read(std::string_view id) const override;
  Result<std::vector<Candidate>, TrackerError> list_open() const override;
  Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t days) const override;
  /// The row's graph-only fields ("cwd", "plan_path", "pr_number" …) present in
  /// it, in a fixed order, values unchanged; empty for an unknown id.
  Result<Json, TrackerError> sidecar(std::string_view id) const override;
  /// Always Invalid: the graph's own lifecycle verbs close its nodes.
  Result<void, TrackerError> close(std::string_view id) const override;

 private:
  /// The rows (readiness applied), or the message of the failure to read them;
  /// filled on first use and kept for the tracker's life, a failure included.
  const std::vector<Json>* rows_or(TrackerError& failure) const;

  std::filesystem::path graph_path_;
  mutable std::once_flag loaded_;
  mutable std::variant<std::vector<Json>, std::string> rows_;
};

/// The record of one graph row (missing or non-text fields as none).
TrackerNode node_of_row(const Json& row);
/// The listing record of one graph row: priority "p2" when not non-empty text,
/// a numeric rank as a float, "completed_at" as the closing time.
Candidate candidate_of_row(const Json& row);

/// The graph-only fields of one row that it holds, in the fixed order, values
/// (null included) unchanged; empty for a row that is not an object.
Json graph_only_fields(const Json& row);


}  // namespace jiv::tracker
