#pragma once
// The live PR status of one pull request: the PR read once, its CI verdict,
// then only the facts that can matter for that PR, handed to the composer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "github/facts/gh_probe.h"
#include "merge/probe_set/production_probes.h"
#include "merge/probes/dispatch_hold.h"
#include "pr_status/compose/notes.h"

namespace jiv::pr_status {

/// The neighbours a status read asks beside its probe; production takes
/// `real_payload_seams()`, tests put in-process stand-ins behind the same shape.
struct PayloadSeams {
  std::function<json_text::Json(const std::filesystem::path&, std::uint64_t)> optional_reviews;
  std::function<bool(const std::filesystem::path&, std::uint64_t)> review_lane;
  std::function<json_text::Json(const std::filesystem::path&, std::uint64_t, const std::optional<std::string>&, bool)>
      review_coverage;
  std::function<gate_probes::HoldVerdict(const std::filesystem::path&, std::uint64_t, const json_text::Json&)>
      hold_verdict;
  std::function<json_text::Json(const std::filesystem::path&, const std::string&, const std::string&)> review_activity;
  /// The facts door: an operation and its request, the answer's text.
  std::function<std::string(std::string_view, const json_text::Json&)> facts;
  std::function<json_text::Json(const std::filesystem::path&, const std::string&, const std::string&,
                                const std::optional<json_text::Json>&)>
      rerun_recovery;
  std::function<json_text::Json(const json_text::Json&)> preview_receipt;
  std::function<json_text::Json()> platform_incident;
  std::function<json_text::Json(const std::filesystem::path&)> merge_authority;
  std::function<json_text::Json(const std::filesystem::path&, std::uint64_t)> merge_execution;
};
/// The real readers; the facts door and rerun recovery run through `probe`,
/// and the merge preview walks the production probes with `checks_read`.
PayloadSeams real_payload_seams(const pr_status_facts::GhProbe& probe, probe_set::ChecksReader checks_read);

/// The composed payload of `repo` PR `pr` read in `cwd`, or the error payload
/// when the PR cannot be read. `prior`, an earlier payload of the PR, lends its
/// failure records and rerun recovery; `dispatch_hold`, when given, is not
/// asked; the merge preview reads other PRs' checks with `checks_read`.
compose::ComposedStatus status_payload(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                       std::uint64_t pr, const json_text::Json& prior, const std::string& repo,
                                       const std::optional<json_text::Json>& prefetched,
                                       std::optional<gate_probes::HoldVerdict> dispatch_hold,
                                       probe_set::ChecksReader checks_read);
/// The same with the neighbours `seams`.
compose::ComposedStatus status_payload(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                       std::uint64_t pr, const json_text::Json& prior, const std::string& repo,
                                       const std::optional<json_text::Json>& prefetched,
                                       std::optional<gate_probes::HoldVerdict> dispatch_hold,
                                       const PayloadSeams& seams);

}  // namespace jiv::pr_status
