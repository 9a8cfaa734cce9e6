#pragma once
// What a red CI failed on, check by check: the failed step, the first error of
// the job's log and the steps never reached, each job's log fetched once and
// kept in a per-job cache file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "github/facts/gh_probe.h"

namespace jiv::pr_status {

/// Failing checks detailed per status; the rest are counted in one record.
inline constexpr std::size_t kDetailedFailures = 5;

/// One failure record per failing row (at most five, then a count of the rest);
/// a job id found in `prior` reuses that record without a call.
std::vector<json_text::Json> collect_failures(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                              const std::string& key, const std::vector<json_text::Json>& failing,
                                              const std::optional<std::map<std::string, json_text::Json>>& prior);

/// The log of one Actions job, from its cache file or fetched (and then kept),
/// with every terminal escape sequence removed; or an error text.
Result<std::string, std::string> job_log(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                         const std::string& key, const std::string& owner, const std::string& repo,
                                         const std::string& job_id);

/// The command that fetches a log gh refused for its escape sequences, after a space.
std::optional<std::string> escape_refusal_remedy(const std::string& error, const std::string& path);

/// A job's `steps`, or none.
std::optional<json_text::Json> fetch_job_steps(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                               const std::string& owner, const std::string& repo,
                                               const std::string& job_id);

/// The name of the first failed step, when it has one.
std::optional<std::string> failed_job_step(const json_text::Json& steps);

/// The failure cause of a log for a step (and, as the window, the job's steps).
std::optional<std::string> first_error(const std::string& log, const std::string& step,
                                       const std::optional<json_text::Json>& steps);

/// Text with every terminal escape sequence (CSI, OSC, DCS and the other string
/// controls) and every C1 control removed: a log is outside text that reaches
/// operators' terminals.
std::string without_escapes(std::string_view text);

}  // namespace jiv::pr_status
