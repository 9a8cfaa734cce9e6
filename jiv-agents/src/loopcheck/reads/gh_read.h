#pragma once
// The named reads of the local checkout and the session's pull request: HEAD
// and branch, the PR view, whether HEAD shipped, the GraphQL quota, login state
// and the program that serves coverage reads. Facts and typed failures only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::loopcheck::gh_read {

/// UTF-8 with replacement, trimmed, at most the last 200 bytes on a character boundary.
std::string stderr_tail(std::string_view bytes);

/// HEAD's commit as the files of the git directory above `cwd` give it; none
/// when only git itself can tell (no checkout found, an unborn branch, a ref
/// kept another way, a checkout of another user, redirected discovery).
std::optional<std::string> head_from_git_dir(const std::filesystem::path& cwd);
/// The trimmed HEAD commit of `cwd`, or "unknown" when it cannot be read.
std::string git_head_sha(const std::string& git, const std::filesystem::path& cwd);
/// The current branch; none when detached or unreadable.
std::optional<std::string> git_head_branch(const std::string& git, const std::filesystem::path& cwd);

/// The PR view of `branch` (or the checkout's), none when there is no PR.
Result<std::optional<nlohmann::json>, bounded_run::GhReadError> read_pr_view(const std::string& gh,
                                                                             const std::filesystem::path& cwd,
                                                                             const std::optional<std::string>& branch);
/// The PR's head commit with its view; none when there is no PR.
Result<std::optional<std::pair<std::string, nlohmann::json>>, bounded_run::GhReadError> read_pr_head_oid(
    const std::string& gh, const std::filesystem::path& cwd, const std::optional<std::string>& branch);

/// True when the PR already carries HEAD, or a clean HEAD is in origin/main (else origin/master).
bool head_is_shipped(std::string_view pr_head_sha, std::string_view local_head, const std::string& git,
                     const std::filesystem::path& cwd);

/// True for the labels of the GraphQL reads.
bool is_graphql_read(std::string_view label);

/// The coverage sibling of the loop-check adapter; any other program unchanged.
std::string coverage_adapter(const std::string& gh);

struct GraphqlQuota {
  std::int64_t remaining = 0;
  std::int64_t reset = 0;  ///< Unix seconds
  std::optional<std::int64_t> core_remaining;
};
std::optional<GraphqlQuota> probe_graphql_quota(const std::string& gh, const std::filesystem::path& cwd);

/// Whether a rate-limit refusal is a secondary limit, not a spent primary quota.
bool refusal_is_secondary(std::string_view detail, const std::optional<GraphqlQuota>& quota, bool graphql_read);
/// The block text of a spent GraphQL quota, relative to `now_secs`.
std::string graphql_exhausted_reason(const GraphqlQuota& q, std::int64_t now_secs);
/// True when gh says it is not logged in.
bool stderr_is_unauthenticated(std::string_view text);

}  // namespace jiv::loopcheck::gh_read
