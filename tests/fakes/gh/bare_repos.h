#pragma once
// The gh stand-in's bare-repository mode: `gh api` reads of commits and their
// checks answered from local bare repositories, the way GitHub answers them for
// the repository the working directory's `origin` names.

#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes::gh_bare {

/// The answer to `args` (run in the current directory) when FAKE_GH_REPOS names
/// a directory of <owner>/<repo>.git bare repositories: the exit status after
/// printing, or none when the mode is off or the call is not one it answers.
///   api repos/O/R/commits/REF [--jq .sha]   the head commit of branch REF
///       (percent-decoded) or a full sha: the sha alone, or a commit object with
///       commit.committer.date and commit.author.date; an unknown ref exits 1
///       with "gh: Not Found (HTTP 404)"
///   api repos/O/R/commits/SHA/check-runs     <FAKE_GH_REPOS>/checks/SHA.json,
///       else no runs; .../status likewise from SHA.status.json, else none
///   api repos/O/R/actions/runs?...           no workflow runs
///   api repos/O/R/check-runs/ID/annotations  no annotations
/// "{owner}/{repo}" and ":owner/:repo" in a path stand for the slug of the
/// working directory's `origin` remote, as gh reads them.
std::optional<int> answer(const std::vector<std::string>& args);

}  // namespace jiv::fakes::gh_bare
