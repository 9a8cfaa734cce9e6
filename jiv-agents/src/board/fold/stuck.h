#pragma once
// What the org fold reports as stuck (team by team and for the whole
// organisation), its one-line summary, and each folded team's epic and idea
// loads against their caps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::org_fold {

/// Minutes a ready, in-progress or in-review node may stand before it counts as stuck.
inline constexpr int kStuckThresholdMinutes = 60;

/// The stuck report over the team folds in the order given, each node id
/// classified once (by the first fold that lists it) and each reason a fold
/// did not run listed once: {"unclaimed", "blocked", "unproven_claim",
/// "in_review", "blind", "threshold_minutes"}.
json_text::Json stuck_report(const std::vector<const json_text::Json*>& folds);

/// The one-line summary of an organisation stuck report; empty when nothing is stuck.
std::string stuck_line(const json_text::Json& report);

/// The epic and idea caps of the backlog beside a graph, read once per fold.
struct Caps {
  std::optional<std::uint64_t> epic;  ///< none: the epic cap is off
  std::optional<std::uint64_t> idea;  ///< none: the idea cap is off
  std::string idea_source;            ///< "default", "config" or "off"
};

/// The caps of the `config.toml` beside `graph`.
Caps caps_beside(const std::filesystem::path& graph);

/// The rows whose id is in `ids` or is an ancestor of one of them (at most 64
/// parents climbed per node, a cycle ending the climb), in row order.
std::vector<json_text::Json> with_epic_load(const std::vector<json_text::Json>& rows,
                                            const std::vector<std::string>& ids);

/// Sets `epics`, `epic_cap`, `idea_cap` and `ideas` on a folded team fold from
/// its compiled node set; leaves `fold` alone when the scope does not compile.
void add_caps(json_text::Json& fold, const std::string& scope, std::int64_t level,
              const std::vector<json_text::Json>& rows,
              const Result<std::map<std::string, std::string>, std::string>& projects, const Caps& caps);

}  // namespace jiv::org_fold
