#pragma once
// Whether CI on a repository's main branch is green, red or still running at
// the branch's head, read through `gh api`: the reading the merge door takes
// (through the facts cache, for a minute) and the lead check-in shows, with the
// red runs that linger on older commits of main and the GitHub incident that
// explains a cancelled red run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "base/time_text/time_text.h"

namespace jiv::main_ci {

/// What a reading asks of the world; production fills it with `gh api`, the
/// status page's incident feed and the system clock.
struct Seams {
  /// `gh api ENDPOINT` in the directory: its standard output, or the failure
  /// text ("gh api {endpoint} failed: {stderr}" or the runner's own).
  std::function<Result<std::string, std::string>(const std::filesystem::path&, const std::string&)> gh_api;
  /// The open Actions incidents, null when there is none.
  std::function<json_text::Json()> platform_incident;
  std::function<time_text::Clock::time_point()> now;
};

/// The production seams.
Seams real_seams();

/// The reading of the checkout at `cwd`: {"verdict", then for red "workflow"
/// and "sha", "stale" when red runs linger on older commits of main, and for
/// red "platform_incident" when one explains a cancelled run}; or
/// "gh api failed: {cause}", "gh api branches/main returned no head sha".
Result<json_text::Json, std::string> main_ci_reading(const std::filesystem::path& cwd, const Seams& seams);
Result<json_text::Json, std::string> main_ci_reading(const std::filesystem::path& cwd);

/// How long a cached reading is served.
inline constexpr double kCachedReadingSecs = 60;

/// The reading through the facts cache (kind "main-ci", keyed by the origin's
/// owner/repo): a token younger than a minute is served, else the checkout is
/// read and its reading stored (an error is never stored). Without a cache
/// place or an origin slug the checkout is read and nothing stored.
Result<json_text::Json, std::string> main_ci_reading_cached(const std::filesystem::path& cwd, const Seams& seams);
Result<json_text::Json, std::string> main_ci_reading_cached(const std::filesystem::path& cwd);

/// The reading of the process's working directory, or a failure text.
std::variant<json_text::Json, std::string> r_main_ci();

/// The red run (workflow, sha) of a reading whose verdict is "red", each
/// "unknown" when missing or not a string; none for any other reading.
std::optional<std::pair<std::string, std::string>> main_ci_red_run(const json_text::Json& reading);

/// The page text of a reading: the dash rule unless an object; else
/// "{verdict} ({workflow} at {sha})" (the verdict alone without a workflow),
/// followed by the incident line of its `platform_incident` when present.
std::string main_ci_render(const std::optional<json_text::Json>& main_ci);

/// How far back a failed or cancelled run of main still counts as a stale CI
/// token, and how far back the first page of main's runs must reach before a
/// second is read.
inline constexpr std::chrono::seconds kStaleTokenWindow{1'209'600};

/// The stale filter: of each workflow's latest completed run (none for a
/// workflow without one), in order, those its bucket puts in "fail" or
/// "cancel" and not created before `cutoff` (an unreadable time keeps it), as
/// {"workflow", "sha", "created_at"}.
std::vector<json_text::Json> stale_tokens(const std::vector<std::optional<json_text::Json>>& candidates,
                                          time_text::Clock::time_point cutoff);

/// The reading's verdict, workflow, sha and stale fields assembled from the
/// runs at the head commit and main's runs, by workflow name: red when a
/// workflow's latest completed run at the head is red (the latest such run
/// named), else pending with no workflow at the head or one still running, else
/// green; the stale list from main's other commits at `now`.
json_text::Json main_ci_token_from_pages(const std::string& head_sha, const std::vector<json_text::Json>& head_runs,
                                         const std::vector<json_text::Json>& branch_runs,
                                         time_text::Clock::time_point now);

/// One "main ci stale: {workflow} at {sha} ({age})" line per element of `stale`,
/// aged in whole seconds from its `created_at` to `now`: "{d}d old" from 48
/// hours, "<1h old" under an hour (a future stamp too), else "{h}h old";
/// "age unknown" for a stamp that cannot be read.
std::vector<std::string> main_ci_stale_lines(const json_text::Json& stale, time_text::Clock::time_point now);

}  // namespace jiv::main_ci

namespace jiv::gh_incident {

/// "GitHub Actions incident: {status} since {updated_at}" of the first open
/// incident, "unknown" for each that is missing or when there is none.
std::string incident_line(const json_text::Json& incident);

/// True when the list is not empty and every job was cancelled before a runner
/// took it (no runner name, no start): the platform, not the code, failed it.
bool cancelled_no_runner(const std::vector<json_text::Json>& jobs);

}  // namespace jiv::gh_incident
