#pragma once
// The records and reads the PR status door's operations share, and the
// `status-ci` operation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "github/facts/gh_probe.h"
#include "pr_status/core/read_pr.h"

namespace jiv::pr_status::cache {

/// What one door operation answers: the two texts to print and the exit code.
struct DoorOutput {
  std::string stdout_text;
  std::int32_t code = 0;
  std::string stderr_text;
};

/// The request members every door operation reads.
struct DoorRequest {
  std::string cwd;                 ///< empty when missing
  std::optional<std::uint64_t> pr; ///< a JSON integer fitting 64 unsigned bits only
  bool refresh = false;
  std::optional<std::string> sha;  ///< trimmed; none when empty
  /// The PR number as carried: 0 without one.
  std::uint64_t pr_number() const { return pr.value_or(0); }
};
DoorRequest read_request(const json_text::Json& request);

/// {"head_sha", "state", "pulls"} of a PR read over REST.
Result<json_text::Json, RestReason> read_head(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                              const std::string& slug, std::uint64_t pr);

/// The head of the PR of `cwd`'s repository, with the number of `gh` calls it
/// cost; none without a slug (no call) or on a failed read.
struct HeadRead {
  std::optional<json_text::Json> head;
  std::uint64_t calls = 0;
};
HeadRead head_read(const std::filesystem::path& cwd, std::uint64_t pr);

/// The "owner/repo" of the checkout's `origin` remote; none without git, a
/// remote or a GitHub URL (the git read bounded at 10 s).
std::optional<std::string> git_slug(const std::filesystem::path& cwd);

}  // namespace jiv::pr_status::cache

namespace jiv::pr_status {

/// The `status-ci` operation: the PR's check rows as one JSON array line, for a
/// request {cwd, pr, drop_coverage}.
cache::DoorOutput status_ci(const json_text::Json& request);

}  // namespace jiv::pr_status
