#pragma once
// Saving a stopped session's uncommitted work as a checkpoint commit. In a
// checkout whose branch must not move (the default branch, a detached HEAD,
// the canonical checkout) the commit is built on a temporary index and put on
// a fresh rescue branch, leaving HEAD, the branch and the real index alone.
// The repository's own hooks are never bypassed: a pre-commit hook that
// refuses the tree refuses the rescue, so no secret scanner is skipped on a
// branch that may be pushed later.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::finalize::wip {

/// The rescue's result: the checkpoint commit and, for a rescue to a branch, the branch.
struct WipRescue {
  std::string commit;
  std::optional<std::string> branch;
  bool operator==(const WipRescue&) const = default;
};

/// How long one git step of a rescue may run; a step cut short there has failed.
inline constexpr unsigned kGitStepSecs = 30;
/// How long the repository's pre-commit hook may run on the rescued tree.
inline constexpr unsigned kHookStepSecs = 120;

/// ASCII letters, digits, "-", "." and "_" of `text`, in order, at most 40 of them.
std::string branch_token(std::string_view text);

/// `git status --porcelain` output as one line: the first 20 lines joined with
/// "; ", then "; +{n} more" for the lines left out.
std::string change_summary(std::string_view porcelain);

/// The checkpoint commit's message for `reason` and the change summary.
std::string checkpoint_message(std::string_view reason, std::string_view landed);

/// git with `args` in `dir` and GIT_INDEX_FILE set to `index`: its standard
/// output, decoded leniently and right-trimmed, when it exits 0 within its limit.
std::optional<std::string> git_with_temp_index(const std::filesystem::path& dir, const std::filesystem::path& index,
                                               const std::vector<std::string>& args);

/// Commits everything in place with the repository's hooks and signing rules;
/// the new HEAD, or none after printing why.
std::optional<WipRescue> commit_wip_in_place(const std::filesystem::path& dir, std::string_view reason,
                                             std::string_view landed);

/// Saves the uncommitted work of `dir` for a session that ended with `reason`;
/// none when there was nothing to save or a step failed (printed on standard
/// error). Never throws.
std::optional<WipRescue> commit_wip_if_dirty(const std::filesystem::path& dir, std::string_view reason,
                                             std::string_view session_id);

}  // namespace jiv::finalize::wip
