#pragma once
// How well the head of a pull request is covered by reviews, as the coverage
// gate last journaled it: the newest judgement found in the project and global
// journals, re-checked against its own verdicts, refreshed in process when it
// is missing, stale or overtaken, and shaped into the answer the PR status carries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::review_inputs {
struct ReviewInputs;
}

namespace jiv::pr_status::reviews {

/// The `data` of a `review_coverage` event and its envelope's `ts` (empty when not text).
struct CoverageRow {
  json_text::Json row;
  std::string ts;
};

/// Runs the coverage gate with the verb's words; its exit code and printed output.
using Recompute = std::function<std::pair<int, std::string>(const std::vector<std::string>& args)>;

/// True for "fresh", the carried forms and "carried_interdiff(...)".
bool counted_freshness(const json_text::Json& freshness);
/// An object with a known `verdict`, a known `producer` and a non-empty `name`.
bool verdict_row_ok(const json_text::Json& entry);
/// The row re-checked against its verdicts: stored verdicts, stale verdict
/// records, the review state, and "covered" demoted when its verdicts do not back it.
json_text::Json shape_review_coverage(const json_text::Json& row, bool github_approval_satisfies);
/// The review coverage answer of a shaped row (the no-row answer without one).
json_text::Json finish(const std::optional<json_text::Json>& shaped, const std::string& recompute_note,
                       const std::string& pin_note);
/// "coverage row pinned to {sha9}[ at {ts}]" for an unknown or uncovered row with a head, else "".
std::string pinned_note(const json_text::Json& shaped, const std::string& ts);

/// The newest coverage row of the PR: the project journal's against the global
/// journal's rows of this repository.
std::optional<CoverageRow> latest_coverage_row(const loopcheck::review_inputs::ReviewInputs& inputs, std::uint64_t pr);
/// Whether a review attestation of `head` was journaled after the row time.
bool uncovered_row_overtaken(const std::string& head, const std::string& row_ts, const std::filesystem::path& journal,
                             const std::optional<std::string>& repo);

/// The review coverage answer of the PR at `head_sha`; the code lane (`review_lane`
/// true) re-runs the coverage gate in process when the row cannot be trusted.
json_text::Json read_review_coverage(const std::filesystem::path& cwd, std::uint64_t pr,
                                     const std::optional<std::string>& head_sha, bool review_lane);
/// The same with the gate run through `recompute`.
json_text::Json read_review_coverage(const std::filesystem::path& cwd, std::uint64_t pr,
                                     const std::optional<std::string>& head_sha, bool review_lane,
                                     const Recompute& recompute);

}  // namespace jiv::pr_status::reviews
