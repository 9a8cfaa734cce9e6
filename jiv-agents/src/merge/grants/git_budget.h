#pragma once
// The time budget of a grant request's git commands, and the names of the
// target manifests a worktree keeps after its run ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::merge_grant {

/// The most any one git command of the grant code may take.
inline constexpr std::uint64_t kGitBudgetCapSecs = 30;

/// Sets this thread's request deadline: `deadline_ms` from `now`, or none.
void set_git_deadline(std::optional<std::uint64_t> deadline_ms,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Empties this thread's request deadline when it goes out of scope, however
/// the request ended.
struct GitDeadlineGuard {
  GitDeadlineGuard() = default;
  GitDeadlineGuard(const GitDeadlineGuard&) = delete;
  GitDeadlineGuard& operator=(const GitDeadlineGuard&) = delete;
  ~GitDeadlineGuard();
};

/// Whole seconds the next git command may take: 30 without a deadline, else
/// what is left of it (0 once past), at most 30.
std::uint64_t git_budget_s(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// True when the whole `name` matches `pattern`, "*" matching any run of bytes
/// (the empty run too) and every other byte only itself.
bool glob_match(std::string_view pattern, std::string_view name);

/// True for the names of archived and terminal target manifests:
/// "target-state.terminal.*.md" and "target-state.md.archived.*.md".
bool is_kept_manifest_name(std::string_view name);

/// The entries of `dir` whose names are kept manifests, in listing order; an
/// unlistable directory or entry is skipped.
std::vector<std::filesystem::path> kept_manifest_files(const std::filesystem::path& dir);

/// The paths as display strings (invalid UTF-8 replaced), in order.
std::vector<std::string> manifest_path_list(const std::vector<std::filesystem::path>& manifests);

}  // namespace jiv::merge_grant
