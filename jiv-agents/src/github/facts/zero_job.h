#pragma once
// Workflow runs that failed without running a single job have no check run of
// their own: this pass finds them for a commit and shapes each as a failed
// check, and relabels cancelled checks whose annotations say the job hit its
// time limit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "github/facts/gh_probe.h"

namespace jiv::pr_status_facts {

/// One failed run that ran no job: path, page, conclusion, creation time.
struct ZeroJobRun {
  std::string path, html_url, conclusion, created_at;
};

/// What one scan of a commit found.
struct ZeroJobScan {
  std::vector<json_text::Json> rows;        ///< the zero-job runs as check-run rows
  std::vector<json_text::Json> runs;        ///< the commit's workflow runs as listed
  std::vector<json_text::Json> check_runs;  ///< the caller's check runs, time-outs relabelled
};

/// A run id to its number of jobs, or an error text.
using JobsCounter = std::function<Result<std::uint64_t, std::string>(std::uint64_t run_id)>;

/// The newest run of each workflow, by path, that completed as failed, that no
/// check run links to and that ran no job; the first counter error stops it.
Result<std::vector<ZeroJobRun>, std::string> zero_job_failures(const std::vector<json_text::Json>& runs,
                                                               const std::vector<json_text::Json>& check_runs,
                                                               const JobsCounter& count_jobs);

/// The whole pass for one commit through `probe`, every call in `dir`.
Result<ZeroJobScan, std::string> zero_job_scan(const GhProbe& probe, const std::filesystem::path& dir,
                                               const std::string& slug, const std::string& sha,
                                               const std::vector<json_text::Json>& check_runs);

/// A zero-job run as a check-run row (the PR status core's shape).
json_text::Json zero_job_check_row(const ZeroJobRun& run);
/// A zero-job run as a `gh pr checks` row (the push verb's shape).
json_text::Json zero_job_checks_list_row(const ZeroJobRun& run);

namespace timeout_annotation {
/// The message of a failure annotation saying the job exceeded its time limit.
std::optional<std::string> timeout_message(const json_text::Json& annotation);
}  // namespace timeout_annotation

}  // namespace jiv::pr_status_facts
