#pragma once
// The journal side of the tick ledger: the rows of the two journals, the arms
// folded from their last seven days (with starvation over a wider window),
// the PR watcher's own tick trace, and launchd's facts about the system's jobs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "loops/pause/pause_state.h"
#include "loops/tick_ledger/arms.h"

namespace jiv::tick_ledger {

/// The rows of `types` stamped at or after `since_ms` in each journal in turn;
/// a journal whose store refuses gives its whole live file (every type and age),
/// an unreadable file nothing. Lines that are not one JSON value are skipped.
std::vector<nlohmann::ordered_json> journal_rows(const std::vector<std::filesystem::path>& journals,
                                                 const std::vector<std::string>& types, std::int64_t since_ms);

/// The arms folded from the last seven days of tick rows.
std::vector<ArmStatus> read_arms(const std::vector<std::filesystem::path>& journals, std::uint64_t now);

/// Marks `starved` on each healthy, switched-on arm whose every tick newer than
/// `threshold_s` acted on nothing and gave no reason but "starved".
void mark_starved_rows(const std::vector<nlohmann::ordered_json>& rows, std::vector<ArmStatus>& statuses,
                       std::uint64_t now, std::uint64_t threshold_s);

/// `read_arms` with the switches of the working directory filled and starvation
/// marked under its configured threshold (rows of at least seven days read).
std::vector<ArmStatus> read_arms_starved(const std::vector<std::filesystem::path>& journals, std::uint64_t now);

/// The PR watcher's newest attempt and end ticks, and two live facts.
struct TickTrace {
  std::optional<std::uint64_t> attempt_stamp, attempt_age_s;
  std::optional<std::uint64_t> end_stamp, end_age_s;
  std::optional<std::string> end_phase, end_outcome;
  std::optional<std::vector<std::string>> cut_phases;
  std::optional<std::string> foreign_plist_path;  ///< live only
  std::optional<loops_pause::DispatchPause> dispatch_pause;  ///< live only; absent when clear
};

/// The trace of the last seven days' PR-watcher ticks, without the live facts.
TickTrace read_tick_trace(const std::vector<std::filesystem::path>& journals, std::uint64_t now);

/// `read_tick_trace` with the dispatch pause, and, when a PR-watcher arm in
/// `statuses` is stale, the plist launchd registered the watcher from.
TickTrace read_tick_trace_live(const std::vector<std::filesystem::path>& journals,
                               const std::vector<ArmStatus>& statuses, std::uint64_t now);

/// One launchd label as `launchctl list` shows it.
struct LaunchdLabelFacts {
  std::string label;
  bool loaded = false;
  std::optional<std::int64_t> exit;
  /// `label`, `loaded`, `exit` (null when absent).
  nlohmann::ordered_json json() const;
};

/// The watched labels in their order, and the system's labels whose last run failed.
struct LaunchdFold {
  std::vector<LaunchdLabelFacts> labels;
  std::vector<LaunchdLabelFacts> dead;
};

/// The labels the loops table watches, in order.
extern const std::vector<std::string_view> WATCHED_LABELS;

/// The fold of a `launchctl list` text.
LaunchdFold parse_launchctl_list(std::string_view text);

/// `launchctl list` folded; none when it cannot run, times out (5 s) or fails.
std::optional<LaunchdFold> launchd_fold_live();

/// The plist path a `launchctl print` of the PR watcher names when it is not
/// `{home}/Library/LaunchAgents/local.jiv.pr-watcher.plist` (nor a link to it).
std::optional<std::string> foreign_plist_path(std::string_view print_output, std::string_view home);

}  // namespace jiv::tick_ledger
