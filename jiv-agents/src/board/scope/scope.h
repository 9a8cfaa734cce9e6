#pragma once
// The configured projects as the org board names them.

#include <filesystem>
#include <map>
#include <string>

#include "base/result/result.h"

namespace jiv::org_board::scope {

/// Each configured project's name, and its short name, to its name, from the
/// `work.workspaces` table found from `start` (workspaces in name order, first entry
/// for a key wins); "no work.workspaces in any candidate config.toml" without one.
Result<std::map<std::string, std::string>, std::string> project_map(const std::filesystem::path& start);

}  // namespace jiv::org_board::scope
