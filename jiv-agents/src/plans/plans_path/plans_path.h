#pragma once
// Path templates: "$NAME" and "${NAME}" environment references, then the
// {project} and {vault} placeholders ("{{" and "}}" for literal braces), then
// "~" expansion, joined to a root when relative and loosely resolved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::plans_path {

/// A template that cannot be resolved.
struct TemplateError {
  std::string text;

  std::string message() const { return text; }
};

/// A leading "~" or "~/" replaced by HOME; anything else (and anything without HOME) unchanged.
std::filesystem::path expanduser(const std::filesystem::path& p);

/// The notes vault for {vault}: `obsidian.vault` when `obsidian.enabled` is true, both
/// read from the home configuration alone (never from the repository under `root`).
Result<std::string, TemplateError> vault_root(const std::optional<std::filesystem::path>& root);

/// The project name for {project}: `project.id`, else the git remote's last part, else the root's name.
Result<std::string, TemplateError> project_name(const std::optional<std::filesystem::path>& root);

/// The resolved path of a template, or "path template in \"...\": why".
Result<std::filesystem::path, TemplateError> resolve_template(const std::string& tmpl,
                                                              const std::optional<std::filesystem::path>& root);

/// The plans' spaces root: JIV_SPACES_DIR (unless `skip_env`), else
/// `paths.spaces_dir`, else "spaces" under the state root.
std::filesystem::path spaces_root(const std::optional<std::filesystem::path>& root, bool skip_env);

/// The checkout's plans content directory: Claude Code's `plansDirectory`, else
/// `plans_dir`, else the space layout, into which an old `.jiv/plans` is moved
/// once (leaving a `MOVED-TO` marker). None when it cannot be resolved.
std::optional<std::filesystem::path> plans_content_dir(const std::filesystem::path& anchor);

/// Copies the tree `src` into `dst`; a symbolic link is copied as a link,
/// never through it, so a copy never pulls in a file from outside the tree.
Result<void, std::string> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

/// The first positional argument as a path, else the working directory, else ".".
std::filesystem::path anchor_of(const std::vector<std::string>& positionals);

/// `state plan-dir [dir]`: prints the plans content directory; 1 when it cannot be resolved.
int run_plan_dir(const std::vector<std::string>& args);

/// The node id a plan file name carries ("...-{prefix}-{hex}.md", a "#"
/// fragment cut), when its prefix is `prefix`; none otherwise.
std::optional<std::string> plan_filename_node_id(std::string_view file_name, std::string_view prefix);

/// `state plan-path --slug S [--node ID] [--name-only] [--now EPOCH] [dir]`:
/// prints the path of a new plan from the `plans_filename` template, creating
/// nothing; refuses a name from which the node cannot be read back.
int run_plan_path(const std::vector<std::string>& args);

}  // namespace jiv::plans_path
