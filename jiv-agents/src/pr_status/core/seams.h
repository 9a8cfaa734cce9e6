#pragma once
// The small reads the PR status combines: whether a re-run rescued a failed CI
// run, whether a dispatch hold blocks the PR, what the auto-merge settings
// allow and what the durable merge grant says. None fails: every failure folds
// into its fixed result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "github/facts/gh_probe.h"
#include "merge/probes/dispatch_hold.h"

namespace jiv::pr_status::seams {

/// How long the hold check may run before its verdict is unreadable.
inline constexpr std::uint64_t kHoldCheckSecs = 60;

/// `gh api PATH` through the caller's counting probe, parsed; none on any failure.
std::optional<json_text::Json> gh_get_json(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                           const std::string& path);

/// {"recovered": false, "failed": []}.
json_text::Json no_recovery();

/// Whether a successful run of the head passed only on a later attempt, and the
/// jobs that failed in its earlier attempts; `runs` when given saves the listing.
json_text::Json rerun_recovery(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                               const std::string& slug, const std::string& sha,
                               const std::optional<json_text::Json>& runs);

/// The hold of a PR: from its merge facts when they can be derived from the PR
/// view, else from `jiv do pr hold-check N` (0 clear, 3 held, anything else unreadable).
gate_probes::HoldVerdict hold_verdict(const std::filesystem::path& cwd, std::uint64_t pr,
                                      const std::optional<json_text::Json>& pull);

/// {"config_auto_merge_enabled", "grant"} of the project's settings.
json_text::Json merge_authority(const std::filesystem::path& cwd);

/// The durable merge grant's verdict for the PR, or an unknown state when its
/// answer is not JSON.
json_text::Json merge_execution(const std::filesystem::path& cwd, std::uint64_t pr);

}  // namespace jiv::pr_status::seams
