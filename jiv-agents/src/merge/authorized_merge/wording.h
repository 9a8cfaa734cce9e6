#pragma once
// The fixed wording of merge authority's readings: a failed `gh pr merge`
// classified into held or failed, the blocker words and texts of checks that
// are not green, the staleness of a PR's CI base, main's red run, and the two
// store reads those rules need (the head a full review covered, the backlog row
// of a PR). A GitHub incident's wording is main_ci's (merge/main_ci).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "merge/authorized_merge/outcome.h"

namespace jiv::authorized_merge {

/// How long the local head read of `covered_head_from_event` may take.
inline constexpr std::uint64_t kLocalHeadSecs = 10;

/// Pass when the PR is not behind or the base's new commits touch none of its
/// files; else a block naming the first three shared paths, or that the overlap
/// could not be read.
GateVerdict ci_base_verdict(std::uint64_t behind, const std::optional<std::vector<std::string>>& overlap);

/// The blocker word of a checks state that is not green: "ci_{state}", and for
/// "red" "ci_cancelled_retrigger" or "commit_status_red" when every failure is
/// an unsettled one or a commit status.
std::string ci_blocker_word(std::string_view state, const json_text::Json* counts);

/// "main is red: {workflow} failed at {sha8}; merges hold while main's latest settled run is red. {repair}".
std::string main_red_reason(std::string_view workflow, std::string_view sha, std::string_view repair);

/// Unknown without a count, none for 0, held for any other count.
std::optional<Blocker> optional_reviews_blocker(std::optional<std::int64_t> count);

/// True when git refused a checkout because another worktree has the branch.
bool checkout_refused(std::string_view output);

/// The outcome of a `gh pr merge` that exited non-zero: held for GitHub's
/// secondary rate limit, else failed with the reason its output names.
Outcome classify_failure(std::string_view effect, std::string_view strategy, std::string_view output);

/// The first backlog row whose "pr_number" is `pr`; none when there is none or
/// the backlog cannot be read.
std::optional<json_text::Json> pr_bound_entry(std::uint64_t pr);

/// Whether a `review_coverage` row's data holds a review that is not the PR
/// author's own: a GitHub app's review that is not the author's approval, or a
/// local attestation from a session other than a known author session.
bool reviewed_beside_the_author(const json_text::Json& data);

/// The head the last full review of the project's journal covered, taken only
/// for the local head when that can be read; none without one. A review counts
/// only when it is not the PR author's own (a GitHub review that is not the
/// author's approval, or an attestation from a session other than the known
/// author session).
std::optional<std::string> covered_head_from_event(const std::filesystem::path& cwd);

}  // namespace jiv::authorized_merge
