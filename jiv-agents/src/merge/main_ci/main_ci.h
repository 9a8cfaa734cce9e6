#pragma once
// The main-branch CI reading as the lead check-in takes and shows it. The
// reading is not built yet and says so; its page text and stale lines follow
// the reading's shape, so they already render whatever a reading holds.

#include <chrono>
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"

namespace jiv::main_ci {

/// The main-branch CI reading of the working directory, or a failure text.
std::variant<json_text::Json, std::string> r_main_ci();

/// The cached main-branch CI reading of the checkout; none while no reading is
/// cached, which is always so until the reading is built.
std::optional<json_text::Json> main_ci_reading_cached(const std::filesystem::path& cwd);

/// The red run (workflow, sha) of a reading: its verdict "red" with a string
/// workflow and sha; none otherwise.
std::optional<std::pair<std::string, std::string>> main_ci_red_run(const json_text::Json& reading);

/// The page text of a reading: the dash rule unless an object; else
/// "{verdict} ({workflow} at {sha})" (the verdict alone without a workflow),
/// followed by the incident line of its `platform_incident` when present.
std::string main_ci_render(const std::optional<json_text::Json>& main_ci);

/// How far back a failed or cancelled run of main still counts as a stale CI token.
inline constexpr std::chrono::seconds kStaleTokenWindow{1'209'600};

/// The stale CI tokens of the main branch's run candidates, in order: each run
/// its bucket puts in "fail" or "cancel" and not created before `cutoff` (an
/// unreadable time keeps it), as {"workflow", "sha", "created_at"}.
std::vector<json_text::Json> main_ci_token_from_pages(const std::vector<std::optional<json_text::Json>>& candidates,
                                                      time_text::Clock::time_point cutoff);

/// One "main ci stale: {workflow} at {sha} ({age})" line per element of `stale`,
/// aged from its `created_at` at `now`.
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
