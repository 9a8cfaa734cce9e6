#pragma once
// The fleet capacity fold: how many sessions the machine bears before it feels
// slow. One window of days of the machine watch's readings, the spawn-gate
// refusals, the lead check-ins' live-worker counts and the machine samples is
// folded beside the transcript activity and the operator's own slowdown turns
// into the report of `fleet/report`, which `intel --fleet` prints and the fleet
// page embeds. Nothing it cannot read fails it: the report's reasons and
// coverage say what was missing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex_engine.h"
#include "base/result/result.h"
#include "fleet/report/fleet_report.h"
#include "session/activity_fold/activity_fold.h"

namespace jiv::fleet_load {

using TimePoint = std::chrono::system_clock::time_point;

/// The transcript fold's call: cache path, roots, now, days, read budget.
using TranscriptFold = std::function<Result<activity_fold::FoldResult, std::string>(
    const std::filesystem::path&, const activity_fold::Roots&, TimePoint, std::uint64_t,
    std::optional<std::uint64_t>)>;

/// What the fold reads.
struct Inputs {
  std::optional<std::uint64_t> read_budget = 536870912;  ///< none: read every transcript of the window
  std::filesystem::path home;                            ///< the agents home
  std::filesystem::path state_dir;                       ///< holds the transcript fold's cache
  activity_fold::Roots roots;
  std::uint64_t days = 30;
  TimePoint now;
  TranscriptFold fold;  ///< empty: `activity_fold::fold`
  /// The now line's memory probes; empty: the spawn gate's.
  std::function<std::optional<double>()> ram_probe, swap_probe;
};

/// The longest window the verb accepts, in days: its start stays a formable time.
inline constexpr std::uint64_t kMaxDays = 3650000;

// ---- the event pass ----

/// An element of a sample's `top_rss` with a text `name` (the others count for nothing).
struct RssHolder {
  std::string name;
  double rss_mb = 0;  ///< 0 when not a number
  std::optional<std::string> session_id;
};

/// An element of a sample's `sessions`: "unstaged" and zeros for what it lacks.
struct SessionCost {
  std::string stage;
  double rss_mb = 0, cpu_pct = 0;
};

/// A machine sample; its holders and stage costs are runs of the pass's lists.
struct SamplePoint {
  std::string ts;
  std::int64_t ts_ms = 0;
  std::optional<double> leads, workers;
  std::size_t holders_at = 0, holders_n = 0;
  std::size_t costs_at = 0, costs_n = 0;
  bool has_sessions = false;
};

struct MemoryPoint {
  std::string ts;
  std::int64_t ts_ms = 0;
  double compressor_gb = 0, swap_used_gb = 0;
};

struct Point {
  std::string ts;
  std::int64_t ts_ms = 0;
  double value = 0;
};

struct EventPass {
  std::vector<Reading> readings;
  std::vector<Point> refusals, live;
  std::vector<MemoryPoint> memory;
  std::vector<SamplePoint> samples;
  /// Every sample's `top_rss` holders and `sessions` costs, one run after another.
  std::vector<RssHolder> holders;
  std::vector<SessionCost> costs;
  SeriesCov readings_cov, refusals_cov, live_cov, memory_cov;
  std::uint64_t no_reading = 0, unrecognized = 0, skipped_no_ts = 0;
};

/// The machine watch's reading pattern, compiled once per process.
const regex::Regex& reading_re();
/// The reading a tick's detail holds, stamped with the tick's time; none when
/// the detail does not read as one.
std::optional<Reading> parse_reading(std::string_view detail, const std::string& ts, std::int64_t ts_ms);
/// `parse_reading`, keeping `ts` when there is a reading.
std::optional<Reading> parse_reading(std::string_view detail, std::string&& ts, std::int64_t ts_ms);
/// Adds the machine sample of a `data` member (any JSON value), stamped.
const SamplePoint& add_sample(EventPass& pass, std::string ts, std::int64_t ts_ms, const Json& data);
/// A sample's `top_rss` holders and `sessions` costs.
std::span<const RssHolder> holders_of(const EventPass& pass, const SamplePoint& s);
std::span<const SessionCost> costs_of(const EventPass& pass, const SamplePoint& s);
/// The pass over the journals, in order; a line two journals both carry counts once.
EventPass event_pass(const std::vector<std::filesystem::path>& journals);

// ---- the window and the hour rows ----

struct Window {
  std::int64_t from_ms = 0, now_ms = 0;
  std::string floor_hour, current_hour;
  bool holds(std::int64_t ts_ms) const { return from_ms <= ts_ms && ts_ms <= now_ms; }
  bool holds_hour(const std::string& key) const { return floor_hour <= key && key <= current_hour; }
};

/// The window of `days` ending at `now`; none when its start is not a formable time.
std::optional<Window> window_of(TimePoint now, std::uint64_t days);

using HourMap = std::map<std::string, HourRow>;
/// The row of `key`, inserted fresh when missing.
HourRow& hour_of(HourMap& hours, const std::string& key);
/// The window's hours with any activity or a load median, in hour order.
std::vector<HourRow> hour_rows(const EventPass& pass, const activity_fold::Hours& transcript, const Window& window);
/// The readings whose time is in the window, in pass order.
std::vector<const Reading*> in_window_readings(const EventPass& pass, const Window& window);
/// The nearest of `readings` to `t_ms` within an hour, the first met on ties.
const Reading* nearest_reading(const std::vector<const Reading*>& readings, std::int64_t t_ms);
/// The newest reading of the pass (the last met of equal times).
std::optional<Reading> latest_reading(const EventPass& pass);
std::vector<SlowdownRow> slowdown_rows(const std::vector<activity_fold::Slowdown>& turns,
                                       const std::vector<const Reading*>& readings, std::int64_t from_ms);

// ---- the sample summary ----

/// Fills the report's holders, stages and shape from the window's samples;
/// merges are counted from the graph store under `state_root`.
void summarize_samples(FleetReport& report, const EventPass& pass, const Window& window, std::uint64_t days,
                       const std::filesystem::path& state_root);

// ---- statistics, threshold, curve and cap ----

/// The median under the IEEE total order, the mean of the middle two for an even count.
std::optional<double> median(std::vector<double> values);
/// The upper median of a non-empty list under plain comparison.
double median_f64(std::vector<double> values);
/// The nearest-rank 25th percentile under the IEEE total order.
std::optional<double> percentile_25(std::vector<double> values);

struct HourSnap {
  std::optional<double> load_15m_median, compressor_gb_median, swap_gb_median;
  std::uint64_t sessions = 0;
};

/// The capacity curve of the snapshots, with `over_share` when a threshold is known.
void set_curve(FleetReport& report, const std::vector<HourSnap>& snaps, bool has_threshold, double threshold);
/// The suggested cap from the curve and the threshold.
void choose_cap(FleetReport& report, double threshold);
/// The threshold from the slowdown turns' loads, then the curve and the cap.
void with_threshold_curve_cap(FleetReport& report, const std::vector<HourRow>& kept,
                              const std::vector<const Reading*>& readings,
                              const std::vector<activity_fold::Slowdown>& turns,
                              const activity_fold::FoldReceipt& receipt, const Window& window);

/// The whole fold; a report in every case.
FleetReport analyze(const Inputs& inputs);

// ---- the verb ----

/// A float in its shortest form that reads back the same, never with an exponent.
std::string plain_number(double v);
/// The text report, every line ended by a line feed.
std::string text_report(const FleetReport& report);

/// `intel --fleet`: takes the intel verb's whole argument list; gives the exit code.
int run_fleet_cli(const std::vector<std::string>& args);

}  // namespace jiv::fleet_load
