#pragma once
// Carrying a finished session's results back into the backlog and the plan:
// the execution session on its node (only with evidence that it shipped), the
// branch's pull request on the node, and the plan's stamp and graduation. Each
// step reports its own failure and never stops the end of the session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::finalize {
struct ManifestFields;
}

namespace jiv::finalize::stamps {

/// How long one backlog verb of `jiv` may run; one cut short there has failed.
inline constexpr std::chrono::milliseconds kStampStepLimit{30000};
/// How long the commit listing of the shipping evidence may run.
inline constexpr unsigned kGitStepSecs = 30;

/// Whether the session shipped work, as its node's execution stamp needs it:
/// none when it did, else the failing gate ("G1", "G2", "G4") and its detail.
struct GateFailure {
  std::string gate, detail;
  bool operator==(const GateFailure&) const = default;
};
std::optional<GateFailure> ship_gates(const std::filesystem::path& dir, const ManifestFields& m,
                                      std::string_view reason);

/// Records the session on its node as an execution session when the gates pass;
/// prints why not otherwise. Silent without a node.
void stamp_node_do(const std::filesystem::path& dir, const ManifestFields& m, std::string_view reason);

/// Records the branch's pull request (number and URL) on `node`. Nothing without a node.
void stamp_node_pr(const std::filesystem::path& dir, const std::optional<std::string>& node);

/// Runs the front end's validation of the stamped `plan_file` in `dir`.
using PlanValidator = std::function<Result<bounded_cmd::Output, bounded_cmd::Error>(
    const std::filesystem::path& dir, const std::filesystem::path& plan_file)>;

/// Stamps the plan at `plan_path` (under `dir`) with the session and its PR URL
/// (the override, else the branch's), validates the stamped plan with
/// `validate`, and graduates it when asked. None on success, else the failed
/// step: "stamp" or "graduate". A failed validation is printed, not returned.
std::optional<std::string> stamp_and_graduate(const std::filesystem::path& dir, std::string_view plan_path,
                                              std::string_view session_id, std::optional<std::uint64_t> expected,
                                              bool graduate, const std::optional<std::string>& pr_url_override,
                                              const std::optional<std::filesystem::path>& events,
                                              const PlanValidator& validate);

/// How many project URLs a cross-project plan's front matter expects (its
/// "projects:" entries); none for a plan that is not cross-project, cannot be
/// read or lists none.
std::optional<std::uint64_t> derive_expected_url_count(const std::filesystem::path& dir, std::string_view plan_path,
                                                       bool cross_project);

}  // namespace jiv::finalize::stamps
