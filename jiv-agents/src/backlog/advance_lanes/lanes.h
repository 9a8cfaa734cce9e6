#pragma once
// `backlog dispatch-lanes`: up to N agents started side by side, one per lane.
// The lane fill chooses the nodes and holds a lane slot for each; then node by
// node the project root is found, the node guarded and its dispatch claimed, its
// spawn resolved, a git worktree prepared for it, its brief resolved, and the
// agent launched there. A lane that fails any step is reported skipped with the
// step's text and gives back its dispatch claim and lane slot.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::advance_lanes {

/// The verb's words after `dispatch-lanes`: the exit code.
int run_lanes(const std::vector<std::string>& words);

/// The report of one run over `count` lanes: {"lanes", "fill"}, or the fill's error.
Result<json_text::Json, std::string> lanes(std::int64_t count, const std::optional<std::string>& project,
                                           const std::optional<std::string>& mission,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& harness,
                                           const std::optional<std::string>& provider,
                                           const std::optional<std::string>& source);

/// The worktree node `node_id` runs in under `project_root` (the root itself when
/// the ensure verb answers it), its `.jiv/config.local.toml` written; or why not.
Result<std::filesystem::path, std::string> prepare_worktree(const std::filesystem::path& project_root,
                                                            const std::string& node_id, const std::string& cli);

}  // namespace jiv::backlog::advance_lanes
