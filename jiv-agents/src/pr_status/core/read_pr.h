#pragma once
// One pull request read over GitHub's REST API and handed on in the shape of a
// GraphQL PR view (number, state, statusCheckRollup, headRefOid ...). A failed
// read says what went wrong with the read itself, never what the PR is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "github/facts/gh_probe.h"

namespace jiv::pr_status {

/// Why a REST read failed: the text shown, and "core", "secondary" or empty.
struct RestReason {
  std::string reason;
  std::string rate_limit_class;
  std::string message() const { return reason; }
};

/// `gh api PATH` in `dir`, parsed.
Result<json_text::Json, RestReason> probe_json(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                               const std::string& path);

/// What the standard error of a failed `gh api` call means: a rate limit (the
/// live bucket read once to tell the two apart), an authentication failure, a
/// not-found, or its first line.
RestReason rest_reason(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                       const std::string& stderr_text);

/// The PR view of `repo` (owner/name) PR `number`; `prefetched`, when it is an
/// object, stands for the PR's REST object.
Result<json_text::Json, RestReason> read_pr(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                            const std::string& repo, std::uint64_t number,
                                            const std::optional<json_text::Json>& prefetched);

}  // namespace jiv::pr_status
