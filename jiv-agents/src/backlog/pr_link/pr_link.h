#pragma once
// The repository a working directory belongs to, asked of `git` and then `gh`,
// the pull-request URL of a number there, and the shipping stamp: the session
// that linked a node's pull request, recorded on the node. Every child runs
// under a deadline with its whole process group killed at the limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::pr_link {

/// How long one slug command may run.
inline constexpr std::chrono::seconds kSlugCmdLimit{30};

/// A slug command's exit code (127: not started, killed, or out of time) and its output.
struct SlugCmdResult {
  int code = 127;
  std::string out;
};

/// Runs `argv` (program first) in `cwd`, standard error discarded, output capped at 64 KiB.
SlugCmdResult run_slug_cmd(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                           std::chrono::seconds limit = kSlugCmdLimit);

/// The "owner/name" of the repository in `cwd` (the current directory when none):
/// the origin remote, else what `gh` names when it is a slug.
std::optional<std::string> resolve_current_repo_slug(const std::optional<std::filesystem::path>& cwd,
                                                     std::chrono::seconds limit = kSlugCmdLimit);

/// The URL of PR `number` in the repository of `cwd` ("~" expanded); a gone
/// directory is noted on standard error and gives none.
std::optional<std::string> pr_url_for_repo(std::int64_t number, const std::optional<std::string>& cwd,
                                           std::chrono::seconds limit = kSlugCmdLimit);

/// Appends a "ship" session of the calling session to the node; says on
/// standard error why when it cannot, and never fails.
void stamp_ship_on_link(const std::filesystem::path& graph_path, std::string_view node_id);

}  // namespace jiv::backlog::pr_link
