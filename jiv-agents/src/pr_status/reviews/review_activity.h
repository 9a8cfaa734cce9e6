#pragma once
// The local reasons to hold off a merge: a review hold on the PR's head branch
// while a review is still fixing code, and the state of the local worktree on
// that branch (uncommitted changes, or not at the commit the merge lands).

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::reviews {

/// {"blocker", "detail", "hold", "worktree"} of a PR's head branch and commit.
json_text::Json review_activity(const std::filesystem::path& repo, const std::string& branch, const std::string& head);

/// What probing the branch's worktree found.
struct WorktreeProbe {
  std::optional<std::string> blocker;
  std::string detail;
  json_text::Json worktree;
};
WorktreeProbe worktree_probe(const std::filesystem::path& repo, const std::string& branch, const std::string& head);

/// The worktree object of a probe that was not run.
json_text::Json not_reached(const std::string& note);

}  // namespace jiv::pr_status::reviews
