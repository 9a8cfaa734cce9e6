#pragma once
// A fleet report with something in every section, for the page's tests.

#include "fleet/report/fleet_report.h"

namespace jiv::fleet_page::testing {

/// Two hours (one all zero), a reading, threshold, curve and cap, a holder, a
/// stage, a shape, two slowdowns (one without a reading) and some coverage.
inline fleet_load::FleetReport seeded_report() {
  fleet_load::FleetReport r;
  r.window_days = 30;
  r.floor = "linux";
  fleet_load::Reading now;
  now.ts = "2026-12-31T23:59:00Z";
  now.busy_pct = 42.25;
  now.band_pct = 60;
  now.cores = 8;
  now.verdict = "ok";
  now.load_15m = 3.5;
  r.now.reading = now;
  fleet_load::HourRow quiet;
  quiet.hour = "2026-12-31T10";
  quiet.load_15m_median = 0;
  quiet.busy_median = 0.001;
  fleet_load::HourRow busy;
  busy.hour = "2026-12-31T11";
  busy.claude = 3;
  busy.subagent = 1;
  busy.codex = 2;
  busy.cargo = 4;
  busy.refusals = 2;
  busy.load_15m_median = 10;
  busy.busy_median = 80;
  busy.swap_gb_median = 1.5;
  busy.live_workers_last = 5;
  r.hours = {quiet, busy};
  fleet_load::SlowdownRow slow{"2026-12-31T11:30:00Z", "s-1", "claude", "why is it </script><b>so slow</b>", {}};
  slow.reading = fleet_load::NearReading{std::optional<double>(9.25), 71.04, -3};
  fleet_load::SlowdownRow bare{"2026-12-31T11:40:00Z", "s-2", "codex", "sluggish", std::nullopt};
  r.slowdowns = {slow, bare};
  r.threshold = 6;
  r.curve = std::vector<fleet_load::Bucket>{{"0-9", 9, 20, 2.5, 0.1, std::nullopt, std::nullopt},
                                            {"10-19", 19, 4, 7.5, 0.5, std::nullopt, std::nullopt}};
  r.cap = 12;
  r.coverage.readings.rows = 120;
  r.coverage.readings.first = "2026-12-01T00:00:00Z";
  r.holders = {{"cargo <build>", 512.04, 2048.66, "2026-12-31T11:05:00Z", std::nullopt}};
  r.stages = {{"execute", 3, 900.25, 35.55}};
  r.shape.lead_ratio = 0.3333;
  r.shape.worker_seats_mean = 6.04;
  r.shape.lead_ratio_review = true;
  return r;
}

}  // namespace jiv::fleet_page::testing
