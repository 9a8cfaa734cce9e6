#pragma once
// The configured projects as the org board names them, and where the board
// finds the graph store and the operator's lane file.

#include <filesystem>
#include <map>
#include <string>

#include "base/result/result.h"

namespace jiv::org_board::scope {

/// Each configured project's name, and its short name, to its name, from the
/// `work.workspaces` table found from `start` (workspaces in name order, first entry
/// for a key wins); "no work.workspaces in any candidate config.toml" without one.
Result<std::map<std::string, std::string>, std::string> project_map(const std::filesystem::path& start);

/// The graph store's path: the state layout's place of `graph.json` under the
/// state root `JIV_HOME` names, else `.jiv` in `HOME`, else `.jiv` under the
/// current directory when `HOME` is unset.
std::filesystem::path graph_json_path();

/// The operator's lane file `my-priorities.md`: `paths.operator_lane` found
/// from `start` (a relative one under the home's `.jiv`), else an absolute
/// `state_dir`'s, else the home's `.jiv`'s. Never fails.
std::filesystem::path operator_lane_path(const std::filesystem::path& start);

}  // namespace jiv::org_board::scope
