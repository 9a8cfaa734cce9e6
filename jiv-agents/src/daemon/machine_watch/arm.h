#pragma once
// The machine watch's memory between ticks, the thresholds its verdict step
// reads from the configuration, the recent normal process count, and the load
// verdict with the operator's one-line message. The text helpers are shared by
// every machine message so that they read alike.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "daemon/machine_watch/probe.h"

namespace jiv::machine_watch::arm {

using Instant = std::chrono::steady_clock::time_point;

/// What the watch keeps from one tick to the next; never persisted.
struct MachineWatchState {
  std::optional<machine_sample::probe::CpuTicks> prev_cpu_ticks;
  std::vector<std::pair<Instant, std::uint64_t>> history;  ///< oldest first, at most 12 of the last hour
  std::optional<Instant> last_notice;
  std::optional<Instant> load_since;
  std::optional<Instant> hot_since;
  std::optional<Instant> last_tick;
  std::uint32_t hot_ticks = 0;  ///< saturating
  bool escalated = false;
};

/// The result of one verdict step.
struct WatchOutcome {
  std::string detail;   ///< one ledger line, at most 200 characters
  std::string verdict;  ///< "calm", "hot", "runaway", "mux" or "unreadable"
  std::optional<std::string> skip_reason;
  std::uint64_t acted = 0;
};

/// The thresholds the verdict step runs under.
struct WatchThresholds {
  double runaway_load_per_core = 4.0;
  std::chrono::seconds runaway_hold{600};
  std::chrono::seconds hot_escalation{1800};
};

/// The load band per core; not configurable.
inline constexpr double kLoadBandPerCore = 10.0;

/// Where the configuration lookups start: the current directory, or an empty path.
std::filesystem::path config_start();
/// `resource_meter.thresholds.cpu_busy_fraction`: a float in (0, 1], else 0.9.
double busy_fraction_threshold(const std::filesystem::path& start);
/// `resource_meter.thresholds.runaway_load_per_core`: a float above 0 or an integer of at least 1, else 4.0.
double runaway_load_per_core(const std::filesystem::path& start);
/// `resource_meter.thresholds.runaway_load_hold_seconds`: an integer above 0, else 600.
std::chrono::seconds runaway_load_hold(const std::filesystem::path& start);
/// `resource_meter.thresholds.hot_escalation_seconds`: an integer above 0, else 1800.
std::chrono::seconds hot_escalation(const std::filesystem::path& start);
/// `resource_meter.notifications.throttle_minutes`: an integer clamped to 0..10080, else 60.
std::uint64_t throttle_minutes(const std::filesystem::path& start);
/// The three verdict thresholds read from `start`.
WatchThresholds thresholds(const std::filesystem::path& start);

/// The integer mean of the history's counts of the hour before `now` (1 for a
/// mean of 0); none with fewer than four such counts.
std::optional<std::uint64_t> process_baseline(const std::vector<std::pair<Instant, std::uint64_t>>& history,
                                              Instant now);

/// The verdict on a sample and the operator's message.
std::pair<std::string, std::string> decide(const machine_sample::probe::MachineSample& sample,
                                           std::optional<std::uint64_t> baseline, double busy_band,
                                           double load_band_per_core);

/// No decimals within 0.05 of a whole number (halves away from zero), else one.
std::string num(double x);
/// "{n} seconds" below 90, else "{(n + 30) / 60} minutes".
std::string span(std::uint64_t seconds);
/// The busy fraction as a percentage with one decimal, or "unavailable".
std::string busy_text(std::optional<double> busy_fraction);
/// Busy fraction times cores, rounded, or "unknown".
std::string busy_cores_text(std::optional<double> busy_fraction, std::optional<double> cores);
/// The cores without decimals, or "unknown".
std::string cores_text(std::optional<double> cores);
/// The first three usable `top_names` rows as "{name} x{count}", or "unmeasured".
std::string top_groups_text(const json_text::Json* top_names);

}  // namespace jiv::machine_watch::arm
