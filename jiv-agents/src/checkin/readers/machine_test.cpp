/*
 * Runs samples through the reading and the line together: a table writes two journals per case,
 * reads them at a fixed clock, and checks both the JSON and the text made from it. A second test
 * feeds the line hand-written values that the reading would not produce.
 */
#include "checkin/readers/machine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::lead_checkin_machine {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// The fixed clock makes ages exact: a sample at 11:55:00 is 300 seconds old.
const auto kNow = *time_text::parse_rfc3339("2026-01-01T12:00:00Z");

// The data argument is pasted in as raw JSON, so it must be a valid value by itself.
std::string sample(const std::string& ts, const std::string& data) {
  return R"({"v":1,"ts":")" + ts + R"(","type":"machine_sample","source":"daemon","data":)" + data + "}\n";
}

TEST(MachineBeat, TheNewestSampleAcrossJournals) {
  struct Case {
    std::string name, a, b;
    std::string want, line;
  };
  const std::string full = R"({"processes":412,"swap_used_gb":3,"swap_total_gb":1.04})";
  // The hour cases sit on both sides of the limit: 11:00:00 is 3600 seconds old and measured,
  // 10:59:59 is 3601 and keeps just its state and age. The swap total of 1.04 prints as 1.0, with
  // one decimal.
  std::vector<Case> cases = {
      {"no sample", "", R"({"type":"other"})" "\n", R"({"state":"unmeasured"})", "machine: unmeasured"},
      {"the later one wins whichever journal", sample("2026-01-01T11:50:00Z", R"({"processes":1})"),
       sample("2026-01-01T11:55:00Z", R"({"processes":2})"),
       R"({"state":"measured","processes":2,"swap_used_gb":null,"swap_total_gb":null,"age_s":300})",
       "machine: 2 processes, swap unmeasured of unmeasured GB (300s old)"},
      {"exactly an hour", sample("2026-01-01T11:00:00Z", full), "",
       R"({"state":"measured","processes":412,"swap_used_gb":3,"swap_total_gb":1.04,"age_s":3600})",
       "machine: 412 processes, swap 3.0 of 1.0 GB (3600s old)"},
      {"an hour and a second", sample("2026-01-01T10:59:59Z", full), "", R"({"state":"unmeasured","age_s":3601})",
       "machine: unmeasured"},
      {"no processes", sample("2026-01-01T11:59:00Z", R"({"swap_used_gb":0.5,"swap_total_gb":8})"), "",
       R"({"state":"measured","processes":null,"swap_used_gb":0.5,"swap_total_gb":8,"age_s":60})",
       "machine: unmeasured processes, swap 0.5 of 8.0 GB (60s old)"},
      {"a minute ahead", sample("2026-01-01T12:01:00Z", full), "",
       R"({"state":"measured","processes":412,"swap_used_gb":3,"swap_total_gb":1.04,"age_s":-60})",
       "machine: 412 processes, swap 3.0 of 1.0 GB (-60s old)"},
      {"an unreadable time", sample("yesterday", full), "",
       R"({"state":"unmeasured","age_s":9223372036854775807})", "machine: unmeasured"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path a = tree() / ("a" + std::to_string(n)) / "events.jsonl";
    // The increment comes last, so both paths of a case share one number and no case sees
    // another's journals.
    fs::path b = tree() / ("b" + std::to_string(n++)) / "events.jsonl";
    // An empty text leaves the journal unwritten, so these cases also cover a path that does not
    // exist.
    if (!c.a.empty()) write_file(a, c.a);
    if (!c.b.empty()) write_file(b, c.b);
    Json v = newest_reading_at({a, b}, kNow);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(v.dump(), c.want) << c.name;
    EXPECT_EQ(beat_line(v), c.line) << c.name;
  }
}

TEST(MachineBeat, TheLineReadsWhatItCan) {
  // A count of -1 is refused, and 1.5 is no integer, so the age stays at 0.
  EXPECT_EQ(beat_line(Json::parse(R"({"state":"measured","processes":-1,"age_s":1.5})")),
            "machine: unmeasured processes, swap unmeasured of unmeasured GB (0s old)");
  EXPECT_EQ(beat_line(Json::parse(R"({"state":"measured","processes":3,"age_s":18446744073709551615})")),
            "machine: 3 processes, swap unmeasured of unmeasured GB (0s old)");
  EXPECT_EQ(beat_line(Json::parse(R"({"state":"unmeasured","processes":3})")), "machine: unmeasured");
  EXPECT_EQ(beat_line(Json(nullptr)), "machine: unmeasured");
}

}  // namespace
}  // namespace jiv::lead_checkin_machine
