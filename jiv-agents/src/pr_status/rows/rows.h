#pragma once
// The rows the PR status core rebuilds from GitHub's answers, in the shapes
// `gh pr view` and `gh pr checks` print, and the small rules that order and
// select their items. Every function here is pure and never fails.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::regex {
class Regex;
}

namespace jiv::pr_status::rows {

using json_text::Json;

/// The six patterns of log lines and links, each compiled once per process.
namespace failing_step {
/// "step failed, stopping (fail-fast): NAME": group 1 the step the runner stopped at.
const regex::Regex& re();
}  // namespace failing_step
namespace actions_run_re {
/// "/actions/runs/ID": group 1 the workflow run id of a details link.
const regex::Regex& re();
}  // namespace actions_run_re
namespace runner_steps {
/// "smoke: planned: NAME": group 1 a step the runner announced.
const regex::Regex& planned();
/// "smoke: pass|fail SECONDSs NAME": group 1 a step the runner ran.
const regex::Regex& done();
}  // namespace runner_steps
namespace ts_re {
/// A leading time stamp and the blanks after it.
const regex::Regex& re();
}  // namespace ts_re
namespace job_ref {
/// A job link: groups 1, 2, 3 the owner, the repository and the job id.
const regex::Regex& re();
}  // namespace job_ref

/// Group `group` of the first match of `re` in `text`; none without a match (or
/// when the engine gives up on outside text).
std::optional<std::string> capture(const regex::Regex& re, std::string_view text, std::size_t group = 1);

/// A log line with its end trimmed, its first time stamp removed and both ends trimmed.
std::string content(std::string_view line);

/// Run id (decimal) to workflow run name, from the runs a zero-job scan listed.
using WorkflowNames = std::map<std::string, std::string>;
WorkflowNames workflow_names(const Json& runs);

/// One REST check run as a `gh pr view` rollup row (name, status, conclusion,
/// startedAt, detailsUrl, workflow, and timeout only when the run carries one).
Json check_run_row(const Json& run, const WorkflowNames& names);

/// One rollup entry as a `gh pr checks` row (name, state, bucket, startedAt, workflow).
Json rollup_row(const Json& entry);
/// Every entry of `entries` (an array) as a rollup row, in order.
Json status_ci_rows(const Json& entries);

/// The entries without the system's own review-coverage statuses, copied, in order.
Json without_coverage_statuses(const Json& entries);

/// The names of the steps skipped after a job's first failed step, in order.
std::vector<std::string> unreached_job_steps(const Json& steps);

/// The steps a job log's runner planned and never ran, in planned order; none
/// when the log planned no step (the job's steps are read instead).
std::optional<std::vector<std::string>> unreached_runner_steps(const std::vector<std::string>& lines);

/// The reviews stably ordered by author, byte by byte; no author first.
Json order_reviews(const Json& reviews);

/// The `filename` texts of a changed-files list, in order.
std::vector<std::string> changed_file_names(const Json& files);

/// One cancelled or timed-out check of a branch history: its name first, its
/// lower-case conclusion last; the four between take no part in the order.
using RunRow = std::array<std::string, 6>;
/// Timed-out rows first, then by name, stably.
void order_run_rows(std::vector<RunRow>& rows);

/// The first entry whose status is completed (any case) or empty; none otherwise.
const Json* first_settled_entry(const std::vector<const Json*>& entries);

/// The slug with every "/" as "--": the repository's part of cache file names.
std::string flat_slug(std::string_view slug);

/// A row's display name: its non-empty `name`, else its non-empty `context`,
/// else "(unnamed check)".
std::string check_name(const Json& row);

/// The Actions job behind a row's link.
struct JobRef {
  std::string owner, repo, job_id;
  bool operator==(const JobRef&) const = default;
};
/// The job of the row's `detailsUrl` (when not empty), else its `targetUrl`.
std::optional<JobRef> job_ref_of(const Json& row);

/// Whether a row reached a final outcome: completed (or no status) with an
/// outcome other than cancelled, stale or pending.
bool has_settled_marker(const Json& row);

/// The CI verdict of a PR's rows, newest entry per check.
struct Verdict {
  std::string word;   ///< "green", "red", "pending" or "unknown"
  std::uint8_t code;  ///< 0, 1, 2 or 3
  Json counts;        ///< total, check_runs, statuses, fail_check_runs, fail_statuses, pass, fail, pending, unsettled, unsettled_fail
};
Verdict verdict_for(const Json& rows);

}  // namespace jiv::pr_status::rows
