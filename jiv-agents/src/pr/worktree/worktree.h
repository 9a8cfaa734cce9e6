#pragma once
// Finds the worktree a pull request's head branch is checked out in, so a
// caller can act on a PR's files where they already live.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::pr_worktree {

/// How long `gh` may take when the request names no bound.
inline constexpr std::uint64_t kDefaultGhSecs = 30;
/// How long `git worktree list` may take.
inline constexpr std::uint64_t kListSecs = 30;

/// One entry of `git worktree list --porcelain`.
struct Entry {
  std::string path;
  std::string branch;  ///< empty for a detached or bare entry
};

/// The entries of a porcelain listing, in its order (LF or CRLF line ends).
std::vector<Entry> parse_porcelain(const std::string& listing);

/// The path of the first listed worktree on `branch` (compared exactly) whose
/// directory exists; "PR head branch is empty", "git worktree list could not
/// run: ...", "git worktree list failed: ..." or "no local worktree on PR branch {branch}".
Result<std::string, std::string> resolve(const std::filesystem::path& cwd, const std::string& branch);

/// The head branch of PR `number` (an optional "+" and digits, at least 1) asked
/// of `gh` under `timeout_secs`, then `resolve`d.
Result<std::string, std::string> resolve_pr_with_timeout(const std::filesystem::path& cwd, const std::string& number,
                                                         const std::string& gh, std::uint64_t timeout_secs);

/// The `pr-worktree` door: one JSON request on `in`, {"worktree": path} on `out`;
/// exit 0, 2 for an unreadable request, 3 for a resolution error.
int run(std::istream& in, std::ostream& out, std::ostream& err);
int run();

}  // namespace jiv::pr_worktree
