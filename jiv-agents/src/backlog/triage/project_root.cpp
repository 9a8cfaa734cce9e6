/*
 * Looks up a project's recorded root by exact name in the workspace paths of the current
 * directory, reading that directory on each call and reporting failure as nothing.
 */
#include "backlog/triage/project_root.h"

#include <filesystem>
#include <system_error>

#include "teams/territory/workspace.h"

namespace jiv::backlog::triage {

std::optional<std::string> project_root_from_settings(std::string_view project) {
  if (project.empty()) return std::nullopt;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  const auto paths = territory::workspace_paths(cwd);
  const auto it = paths.find(std::string(project));
  if (it == paths.end()) return std::nullopt;
  return it->second;
}

}  // namespace jiv::backlog::triage
