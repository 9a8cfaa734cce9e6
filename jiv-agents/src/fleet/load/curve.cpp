#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "base/time_text/time_text.h"
#include "fleet/load/fleet_load.h"

namespace jiv::fleet_load {

namespace {

// The IEEE 754 total order as a signed key: negative values have their
// magnitude bits flipped, so -NaN sorts first and +NaN last.
std::int64_t total_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void sort_total(std::vector<double>& values) {
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return total_key(a) < total_key(b); });
}

}  // namespace

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  sort_total(values);
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double median_f64(std::vector<double> values) {
  // A NaN compares with nothing, so it counts as equal to every value.
  std::stable_sort(values.begin(), values.end(), [](double a, double b) { return a < b; });
  return values[values.size() / 2];
}

std::optional<double> percentile_25(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  sort_total(values);
  const std::size_t n = values.size();
  return values[n % 4 == 0 ? n / 4 - 1 : n / 4];
}

void set_curve(FleetReport& report, const std::vector<HourSnap>& snaps, bool has_threshold, double threshold) {
  std::map<std::uint64_t, std::vector<const HourSnap*>> groups;
  for (const auto& s : snaps)
    if (s.load_15m_median) groups[s.sessions / 10].push_back(&s);
  if (groups.empty()) {
    report.curve_reason = "no machine_watch readings in the window";
    return;
  }
  std::vector<Bucket> curve;
  for (const auto& [key, group] : groups) {
    Bucket b;
    b.label = std::to_string(key * 10) + "-" + std::to_string(key * 10 + 9);
    b.top = key * 10 + 9;
    b.hours = group.size();
    std::vector<double> loads, compressor, swap;
    std::uint64_t over = 0;
    for (const HourSnap* s : group) {
      loads.push_back(*s->load_15m_median);
      if (has_threshold && *s->load_15m_median >= threshold) ++over;
      if (s->compressor_gb_median) compressor.push_back(*s->compressor_gb_median);
      if (s->swap_gb_median) swap.push_back(*s->swap_gb_median);
    }
    b.load_15m_median = median(loads);
    if (has_threshold) b.over_share = static_cast<double>(over) / static_cast<double>(b.hours);
    b.compressor_gb_median = median(compressor);
    b.swap_gb_median = median(swap);
    curve.push_back(std::move(b));
  }
  report.curve = std::move(curve);
}

void choose_cap(FleetReport& report, double threshold) {
  std::vector<const Bucket*> qualifying;
  if (report.curve)
    for (const auto& b : *report.curve)
      if (b.hours > 5) qualifying.push_back(&b);
  if (qualifying.empty()) {
    report.cap_reason = "no bucket holds 6 hours or more";
    return;
  }
  for (std::size_t i = 0; i < qualifying.size(); ++i) {
    const auto& m = qualifying[i]->load_15m_median;
    if (!m || !(*m >= threshold)) continue;
    if (i == 0) {
      report.cap_reason = "the lowest qualifying bucket already sits at or above the threshold";
    } else {
      report.cap = qualifying[i - 1]->top;
      report.cap_reason = "the " + qualifying[i - 1]->label +
                          " bucket's median load stays under the threshold; the next bucket at or above it is " +
                          qualifying[i]->label;
    }
    return;
  }
  report.cap = qualifying.back()->top;
  report.cap_reason =
      "no bucket at or above the threshold; the top of the " + qualifying.back()->label + " bucket is the observed ceiling";
}

void with_threshold_curve_cap(FleetReport& report, const std::vector<HourRow>& kept,
                              const std::vector<const Reading*>& readings,
                              const std::vector<activity_fold::Slowdown>& turns,
                              const activity_fold::FoldReceipt& receipt, const Window& window) {
  std::vector<HourSnap> snaps;
  for (const auto& row : kept) {
    if (row.hour == window.current_hour) continue;
    snaps.push_back(HourSnap{row.load_15m_median, row.compressor_gb_median, row.swap_gb_median,
                             row.claude + row.subagent + row.codex});
  }
  if (receipt.pending_bytes > 0) {
    const std::string why = "backfill incomplete: " + std::to_string(receipt.pending_files) + " file(s), " +
                            std::to_string(receipt.pending_bytes) + " bytes unread; rerun with --backfill";
    report.threshold_reason = report.curve_reason = report.cap_reason = why;
    return;
  }
  std::vector<double> loads;
  for (const auto& turn : turns) {
    const auto at = time_text::parse_rfc3339(turn.ts);
    if (!at || readings.empty()) continue;
    const std::int64_t t = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    if (t < window.from_ms) continue;
    if (const Reading* r = nearest_reading(readings, t); r && r->load_15m) loads.push_back(*r->load_15m);
  }
  if (loads.size() < 2) {
    report.threshold_reason = report.cap_reason =
        std::to_string(loads.size()) + " slowdown turns with a reading, 2 needed";
    set_curve(report, snaps, false, 0.0);
    return;
  }
  const double threshold = *percentile_25(loads);
  report.threshold = threshold;
  report.threshold_reason =
      "25th percentile of the load_15m at " + std::to_string(loads.size()) + " slowdown turns with a reading";
  set_curve(report, snaps, true, threshold);
  choose_cap(report, threshold);
}

}  // namespace jiv::fleet_load
