#pragma once
// The PR status facts door: one operation name and one JSON request in, the
// compact JSON text of one answer out. Merge authority's door sends the status
// fact operations here, and the status core asks it in process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "github/facts/gh_probe.h"

namespace jiv::pr_status_facts {

/// "status-merge-blocker", "status-failure-cause", "status-zero-job-runs",
/// "status-branch-history" or "status-cache-key"; every failure is {"error": text}.
std::string run_op(std::string_view op, const json_text::Json& request);
/// The same with the probe every `gh` call goes through.
std::string run_op(const GhProbe& probe, std::string_view op, const json_text::Json& request);

/// {"state", "blockers", "missing_required_checks", "source"} of a PR's merge
/// state, reading the base branch's rules when GitHub says it is blocked.
json_text::Json merge_blocker(const GhProbe& probe, const json_text::Json& request);

/// Whether the PR's review decision is approval; false for PR 0 without a call
/// and on every failure.
bool reviews_satisfied(const GhProbe& probe, const std::filesystem::path& cwd, std::uint64_t pr);

}  // namespace jiv::pr_status_facts
