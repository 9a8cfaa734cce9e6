#pragma once
// The apply pass over every open pull request of one root: the gates that
// leave a pull request alone, rebase it or heal it in its own worktree, each
// decision counted and journaled, the follow-ups that file tasks and ideas,
// and the tick row that closes the pass.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pr/heal/args.h"

namespace jiv::heal {

/// The (branch, worktree path) pairs of `git worktree list --porcelain` in `dir`.
std::vector<std::pair<std::string, std::filesystem::path>> worktrees_by_branch(const std::string& git,
                                                                               const std::filesystem::path& dir);

/// The pull request holding the merge slot of `base` ("merge-slot:{base}" held by
/// "pr:{n}"), read in `claims_root` or the claim store of `dir`'s repository.
std::optional<std::uint64_t> merge_slot_holder_pr(const std::optional<std::string>& base,
                                                  const std::optional<std::filesystem::path>& claims_root,
                                                  const std::filesystem::path& dir);

/// Files a fleet task of lane "heal" for the working directory unless one with
/// the same key is open; whether a new one was filed.
bool file_task(const Args& a, const std::string& key, const std::string& text, const std::string& run,
               const std::string& branch, std::ostream& err);

/// Folds `next` into `folded` by severity: 0 < 2 < 1 < 3 and above; the first of the highest rank stays.
int fold_status(int folded, int next);

/// One pass over the open pull requests of `a.cwd`; the pass's exit status.
int run_all_apply(const Args& a, bool dry_run, Io io);

}  // namespace jiv::heal
