/*
 * Pins the JSON text that a fleet report and its parts are written as: the order of the keys, the
 * null put in place of a missing number, and which numbers carry a decimal point. The first test
 * compares a whole report as one string, while the second builds single rows and sets a few
 * fields. The last test checks the row counter on its own, without any JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fleet/report/fleet_report.h"

namespace jiv::fleet_load {
namespace {

TEST(FleetReportJson, AnEmptyReportWritesEveryKeyInOrder) {
  FleetReport r;
  r.window_days = 30;
  r.floor = "2026-12-02T10";
  r.threshold_reason = r.cap_reason = "0 slowdown turns with a reading, 2 needed";
  r.curve_reason = "no machine_watch readings in the window";
  r.shape.reason = "no machine_sample rows in this window";
  r.coverage.journals = {"/h/events.jsonl", "/events.jsonl"};
  // Compared as raw text, because comparing parsed JSON could hide a change in key order. Fields
  // left unset above must still show up, as null, 0 or an empty list.
  EXPECT_EQ(
      r.to_json(),
      R"({"window_days":30,"floor":"2026-12-02T10","now":{"reading":null,"available_ram_gb":null,"swap_used_pct":null},)"
      R"("hours":[],"slowdowns":[],"threshold":null,"threshold_reason":"0 slowdown turns with a reading, 2 needed",)"
      R"("curve":null,"curve_reason":"no machine_watch readings in the window","cap":null,)"
      R"("cap_reason":"0 slowdown turns with a reading, 2 needed","coverage":{"readings":{"rows":0,"first":null,"last":null},)"
      R"("refusals":{"rows":0,"first":null,"last":null},"live":{"rows":0,"first":null,"last":null},)"
      R"("memory":{"rows":0,"first":null,"last":null},"no_reading":0,"unrecognized":0,"skipped_no_ts":0,)"
      R"("journals":["/h/events.jsonl","/events.jsonl"],"fold":{"files_read":0,"bytes_read":0,"pending_files":0,)"
      R"("pending_bytes":0,"replaced":0,"cache_reset":null}},"holders":[],"stages":[],)"
      R"("shape":{"leads_median":null,"workers_median":null,"lead_ratio":null,"lead_ratio_review":null,"merges":null,)"
      R"("worker_seats_mean":null,"merges_per_worker_seat_day":null,"reason":"no machine_sample rows in this window"}})");
}

TEST(FleetReportJson, NumbersIntegersAndNonFiniteValues) {
  // The values are given by position, so this line depends on the order of the struct's fields.
  // The integers 12, 80, 1, 4 and 310 come out with ".0", while ts_ms stays a whole number.
  Reading reading{"2026-12-31T10:00:00Z", 1798711200000, 12, 80, 1, "ok", std::nullopt, 4, 310};
  EXPECT_EQ(reading_json(reading).dump(),
            R"({"ts":"2026-12-31T10:00:00Z","ts_ms":1798711200000,"busy_pct":12.0,"band_pct":80.0,"cores":1.0,)"
            R"("verdict":"ok","load_15m":null,"runnable":4.0,"processes":310.0})");
  // The two absent values keep their keys and are written as null.
  Bucket bare{"10-19", 19, 3, 2.5, std::nullopt, std::nullopt, 0.25};
  EXPECT_EQ(bucket_json(bare).dump(),
            R"({"label":"10-19","top":19,"hours":3,"load_15m_median":2.5,"over_share":null,)"
            R"("compressor_gb_median":null,"swap_gb_median":0.25})");

  FleetReport r;
  // 19 must print without a decimal point and 3.0 with one.
  r.cap = 19;
  r.threshold = 3.0;
  // JSON has no form for NaN or infinity, so both must read back as null, like a missing reading.
  r.now.available_ram_gb = std::numeric_limits<double>::quiet_NaN();
  r.now.swap_used_pct = std::numeric_limits<double>::infinity();
  const Json j = report_json(r);
  EXPECT_EQ(j["cap"].dump(), "19");
  EXPECT_EQ(j["threshold"].dump(), "3.0");
  EXPECT_TRUE(j["now"]["available_ram_gb"].is_null());
  EXPECT_TRUE(j["now"]["swap_used_pct"].is_null());
}

TEST(FleetReportJson, SeriesCoverageFollowsTheOrderRowsAreMet) {
  SeriesCov s;
  // The later time is noted first on purpose: first and last follow the order of the calls, not
  // the clock, so last ends up a day before first.
  s.note("2026-12-31T10:00:00Z");
  s.note("2026-12-30T10:00:00Z");
  EXPECT_EQ(s.rows, 2u);
  EXPECT_EQ(s.first, "2026-12-31T10:00:00Z");
  EXPECT_EQ(s.last, "2026-12-30T10:00:00Z");
}

}  // namespace
}  // namespace jiv::fleet_load
