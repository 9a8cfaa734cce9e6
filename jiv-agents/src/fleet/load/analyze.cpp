#include <chrono>

#include "fleet/load/fleet_load.h"
#include "lead/eval/lead_eval.h"
#include "spawn/gate/axes.h"

namespace jiv::fleet_load {

namespace {

namespace fs = std::filesystem;

// The memory probes run a platform tool where /proc cannot answer; a few
// seconds bound them.
constexpr auto kProbeBudget = std::chrono::seconds(5);

fs::path parent_or_self(const fs::path& p) {
  const fs::path parent = p.parent_path();
  return parent.empty() ? p : parent;
}

}  // namespace

FleetReport analyze(const Inputs& in) {
  FleetReport report;
  const fs::path state_root = parent_or_self(in.home);

  const EventPass pass = event_pass(lead_eval::checkin_journals(in.home));

  activity_fold::FoldResult folded;
  const TranscriptFold& fold = in.fold ? in.fold : TranscriptFold(activity_fold::fold);
  if (auto got = fold(in.state_dir / "fleet" / "activity.json", in.roots, in.now, in.days, in.read_budget))
    folded = std::move(*got);

  // The verb refuses a window whose start could not be formed; a caller that
  // still asks for one gets the longest window there is.
  const Window window = *window_of(in.now, std::min(in.days, kMaxDays));
  report.window_days = in.days;
  report.floor = window.floor_hour;

  const std::vector<HourRow> kept = hour_rows(pass, folded.hours, window);
  report.hours = kept;
  const std::vector<const Reading*> readings = in_window_readings(pass, window);
  report.now.reading = latest_reading(pass);
  const auto deadline = [] { return std::chrono::steady_clock::now() + kProbeBudget; };
  report.now.available_ram_gb = in.ram_probe ? in.ram_probe() : spawn_gate::available_ram_gb(deadline());
  report.now.swap_used_pct = in.swap_probe ? in.swap_probe() : spawn_gate::swap_used_pct(deadline());
  report.slowdowns = slowdown_rows(folded.slowdowns, readings, window.from_ms);

  Coverage& cov = report.coverage;
  cov.journals = {(in.home / "events.jsonl").string(), (state_root / "events.jsonl").string()};
  cov.readings = pass.readings_cov;
  cov.refusals = pass.refusals_cov;
  cov.live = pass.live_cov;
  cov.memory = pass.memory_cov;
  cov.fold = folded.receipt;
  cov.no_reading = pass.no_reading;
  cov.unrecognized = pass.unrecognized;
  cov.skipped_no_ts = pass.skipped_no_ts;

  summarize_samples(report, pass, window, in.days, state_root);
  with_threshold_curve_cap(report, kept, readings, folded.slowdowns, folded.receipt, window);
  return report;
}

}  // namespace jiv::fleet_load
