#pragma once
// The configured projects as the org board names them, and where the board
// finds the graph store and the operator's lane file.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

/// The directories of the configured projects' `path`s (home-expanded, each an
/// existing directory inside a git repository, as written, once each), in the
/// order of `project_map`, then the repository root of `start` when not listed.
std::vector<std::filesystem::path> project_repo_paths(const std::filesystem::path& start);

/// `.jiv` under `HOME`; a relative `.jiv` when `HOME` is unset.
std::filesystem::path home_dot_jiv();

/// `text` with a leading "~/" replaced by `HOME` when it is set; "~" alone and
/// "~user" stay as written.
std::filesystem::path expand_home(std::string_view text);

/// The `key: value` lines of the manifest at `path` (fences of "---" and lines
/// without a colon skipped, the last of equal keys kept, a quoted value decoded
/// as a JSON string, else stripped of its quotes); empty when unreadable.
std::map<std::string, std::string> parse_manifest(const std::filesystem::path& path);

}  // namespace jiv::org_board::scope
