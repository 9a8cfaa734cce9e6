#pragma once
// The abandoned leg: execute-phase session rows left open by agents that are
// gone. It judges every open do row and, under --apply, closes up to ten of the
// gone ones, each in its own guarded single-row write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backlog/maintenance/settings.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::maintenance {

/// The most gone rows one pass reaps; fixed, so an unreadable roster can never empty a backlog.
inline constexpr std::size_t kReapCap = 10;

struct AbandonedRow {
  std::string node_id, reason;
  std::optional<std::string> harness, session_id;
  std::string verdict;  ///< "held" or "gone"
};

/// Whole seconds since the do row's start or its session's newest progress note; none without either.
std::optional<std::int64_t> do_row_idle_s(const json_text::Json& node, const json_text::Json& do_row, std::int64_t now_ms);

struct AbandonedReport {
  std::vector<std::string> lines;
  std::optional<std::string> warning;
};

AbandonedReport abandoned_leg(const std::vector<json_text::Json>& rows, const std::set<std::string>& claims,
                              const std::filesystem::path& graph_path, bool apply, std::int64_t bound_hours,
                              const ReachableWorkersSeam& reachable, std::int64_t now_ms);

}  // namespace jiv::backlog::maintenance
