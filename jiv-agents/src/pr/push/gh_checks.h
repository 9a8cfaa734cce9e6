#pragma once
// One `gh api` call of PR authoring, every check GitHub reports for a commit
// read as flat check rows, the workflow runs and jobs those rows lead to, the
// mergeable state of a branch's open PR, and whether a run is in flight on a
// pushed head.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "pr/push/push_ctx.h"
#include "pr/push/run_labeled.h"

namespace jiv::pr_push {

/// `gh api --allow-escape-sequences PATH EXTRA...` in `cwd` (labelled "pr-push",
/// 60 s), asked once more without the flag by a `gh` that does not know it; its
/// standard output, or "gh api {path} failed: {stderr}" (or the runner's text).
Result<std::string, std::string> gh_api(const std::string& program, const std::filesystem::path& cwd,
                                        const std::string& path, const std::vector<std::string>& extra);

/// Whether `sha` is a full commit sha (40 hex digits), the only form that goes
/// into a REST path.
bool full_sha(std::string_view sha);

/// The check rows of commit `sha`: its check runs (a cancelled run whose
/// annotations say it timed out as "fail" with a `timeout` key), its workflow
/// runs that failed without a job, then its commit statuses. Any pass that
/// fails fails the whole read.
Result<std::vector<json_text::Json>, std::string> read_checks_rows(const std::string& gh,
                                                                    const std::filesystem::path& cwd,
                                                                    const std::string& sha);

/// `read_checks_rows` as one array that is never empty: "check-runs read named no checks".
Result<json_text::Json, std::string> read_checks(const std::string& gh, const std::filesystem::path& cwd,
                                                 const std::string& sha);

/// The bucket of one REST check run: "pending", "pass", "skipping", "cancel" or "fail".
std::string rest_bucket(const json_text::Json& check_run);

/// The job id of a ".../{owner}/{repo}/actions/runs/{run}/job/{job}" link.
std::optional<std::string> job_id(std::string_view link);

/// The workflow run ids the rows' links lead to, ascending, each once.
std::vector<std::uint64_t> pending_run_ids(const std::vector<json_text::Json>& rows);

/// The `mergeable_state` of the open PR of `branch` against main; none on any failure.
std::optional<std::string> pr_merge_state(const std::string& gh, const std::filesystem::path& cwd,
                                          const std::string& branch);

/// A git read whose failure to run reads as a failed output with the standard
/// error "compare read failed", so callers only ever see outputs.
LabeledOutput read_remote(const std::string& git, const std::filesystem::path& cwd,
                          const std::vector<std::string>& args);

/// A run still going on a pushed head.
struct Flight {
  std::string check;               ///< the first unsettled check, or the stamp sentence
  std::optional<std::string> job;  ///< that check's job id
  std::vector<std::uint64_t> run_ids;
  bool red = false;  ///< some check's latest run failed
};

/// How long a push stamp keeps a head without checks in flight.
inline constexpr std::uint64_t kStampGraceSecs = 120;

/// Whether a run is in flight on `head` (nothing for an empty head), judged at `now`.
Result<std::optional<Flight>, std::string> in_flight(const PushCtx& ctx, const std::string& branch,
                                                     const std::string& head,
                                                     std::chrono::system_clock::time_point now);
Result<std::optional<Flight>, std::string> in_flight(const PushCtx& ctx, const std::string& branch,
                                                     const std::string& head);

}  // namespace jiv::pr_push
