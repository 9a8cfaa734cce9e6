#pragma once
// The fleet capacity report: the machine's load history over a window beside
// what the fleet ran, the slowdown threshold, the capacity curve and the
// suggested cap, and an account of what was read. Its JSON form is what the
// `--json` output and the fleet page carry, so key names and order are fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "session/activity_fold/activity_fold.h"

namespace jiv::fleet_load {

using Json = json_text::Json;

/// One machine-watch tick whose detail read as a reading.
struct Reading {
  std::string ts;  ///< UTC, whole seconds, "Z"
  std::int64_t ts_ms = 0;
  double busy_pct = 0, band_pct = 0, cores = 0;
  std::string verdict;
  std::optional<double> load_15m, runnable, processes;
};

struct NowLine {
  std::optional<Reading> reading;
  std::optional<double> available_ram_gb, swap_used_pct;
};

struct HourRow {
  std::string hour;
  std::uint64_t claude = 0, subagent = 0, codex = 0, cargo = 0, pytest = 0, refusals = 0;
  std::optional<double> load_15m_median, busy_median, compressor_gb_median, swap_gb_median, live_workers_last;
};

struct NearReading {
  std::optional<double> load_15m;
  double busy_pct = 0;
  std::int64_t offset_min = 0;
};

struct SlowdownRow {
  std::string ts, session, harness, text;
  std::optional<NearReading> reading;
};

struct Bucket {
  std::string label;
  std::uint64_t top = 0, hours = 0;
  std::optional<double> load_15m_median, over_share, compressor_gb_median, swap_gb_median;
};

struct SeriesCov {
  std::uint64_t rows = 0;
  std::optional<std::string> first, last;
  /// Counts a row met at `ts`; first and last follow the order rows are met in.
  void note(const std::string& ts);
};

struct Coverage {
  SeriesCov readings, refusals, live, memory;
  std::uint64_t no_reading = 0, unrecognized = 0, skipped_no_ts = 0;
  std::vector<std::string> journals;
  activity_fold::FoldReceipt fold;
};

struct HolderRow {
  std::string name;
  double latest_rss_mb = 0, max_rss_mb = 0;
  std::string max_at;
  std::optional<std::string> session_id;
};

struct StageRow {
  std::string stage;
  double sessions_median = 0, rss_mb_median = 0, cpu_pct_median = 0;
};

struct FleetShape {
  std::optional<double> leads_median, workers_median, lead_ratio;
  std::optional<bool> lead_ratio_review;
  std::optional<std::uint64_t> merges;
  std::optional<double> worker_seats_mean, merges_per_worker_seat_day;
  std::string reason;
};

struct FleetReport {
  std::uint64_t window_days = 0;
  std::string floor;
  NowLine now;
  std::vector<HourRow> hours;
  std::vector<SlowdownRow> slowdowns;
  std::optional<double> threshold;
  std::string threshold_reason;
  std::optional<std::vector<Bucket>> curve;
  std::string curve_reason;
  std::optional<std::uint64_t> cap;
  std::string cap_reason;
  Coverage coverage;
  std::vector<HolderRow> holders;
  std::vector<StageRow> stages;
  FleetShape shape;

  /// The report as one compact JSON text; "{}" should the writer fail.
  std::string to_json() const;
};

/// The one writer of the report and its records: every key, in order, absent
/// values as null and non-finite numbers as null.
Json report_json(const FleetReport& report);
Json reading_json(const Reading& reading);
Json bucket_json(const Bucket& bucket);

}  // namespace jiv::fleet_load
