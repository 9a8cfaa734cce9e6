// Cohort scores: inclusion, exclusion reasons, tokens, prices, medians and the interval.
#include <gtest/gtest.h>

#include "evals/trend/testing/history_rows.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {
namespace {

using testing::rows_of;

// Takes the rows as JSON array text and passes a null pointer when no prices are given, which
// differs from passing a JSON null. Returning by value copies the member out of the temporary that
// cohort_fold yields.
Json cohorts_of(const std::string& lines, const char* prices = nullptr) {
  const Json p = prices ? Json::parse(prices) : Json();
  return cohort_fold(rows_of(lines), prices ? &p : nullptr).at("cohorts");
}

// Just the first and the fifth row are included, so one pass in two gives 0.5 and the durations 3
// and 1 give a median of 2. The duration of 100 belongs to a substituted row and must not move it.
TEST(CohortFold, InclusionExclusionAndCounts) {
  const Json c = cohorts_of(R"([
    {"experiment_id":"e","status":"graded","lane_status":"verified","pass":true,"duration_s":3,
     "usage":{"input":10,"output":5,"cache_read":2,"cache_write":1.5}},
    {"experiment_id":"e","status":"graded","lane_status":"substituted","pass":true,"duration_s":100},
    {"experiment_id":"e","status":"graded","lane_status":"substituted","excluded_reason":"wrong-bank","pass":true},
    {"experiment_id":"e","pass":true},
    {"experiment_id":"e","status":"graded","pass":false,"duration_s":1,"usage":{"input":1,"output":1}},
    {"experiment_id":"e","status":"ungraded","lane_status":"verified"}])");
  // Comparing the dumped text checks key order and number format as well as the values. Input
  // tokens are 10 + 1, and the fractional cache_write of 1.5 counts as 0 without making the usage
  // missing.
  EXPECT_EQ(
      json_text::compact_dumps(c.at("e")),
      R"({"attempts":6,"graded":4,"accepted":1,"pass_rate":0.5,"pass_rate_ci95":[0.0,1.0],"median_wall_s":2.0,)"
      R"("lane_status_counts":{"substituted":2,"unverified":2,"verified":2},)"
      R"("status_counts":{"graded":4,"legacy":1,"ungraded":1},)"
      R"("excluded":{"total":4,"by_reason":{"legacy":1,"substituted":1,"ungraded":1,"wrong-bank":1},"usage_missing":0},)"
      R"("tokens":{"input":11,"output":6,"cache_read":2,"cache_write":0},)"
      R"("cost":{"measured":false,"dollars_total":null,"dollars_per_accepted":null}})");
}

// The row without an id and the one with the number 7 share "(no cohort)", while the empty string
// keeps a cohort of its own.
TEST(CohortFold, CohortNamesAndAnEmptyHistory) {
  const Json c =
      cohorts_of(R"([{"status":"graded"}, {"experiment_id":""}, {"experiment_id":7}, {"experiment_id":"b"}])");
  std::vector<std::string> names;
  // Joins name and attempt count, so "=1" stands for the cohort with the empty name.
  for (const auto& [k, v] : c.items()) names.push_back(k + "=" + std::to_string(v.at("attempts").get<int>()));
  EXPECT_EQ(names, (std::vector<std::string>{"=1", "(no cohort)=2", "b=1"}));
  // An empty history still yields a "cohorts" object, which cohort_text needs in order to return
  // an empty text.
  EXPECT_EQ(json_text::compact_dumps(cohort_fold({}, nullptr)), R"({"cohorts":{}})");
  EXPECT_EQ(cohort_text(cohort_fold({}, nullptr)), "");
}

TEST(CohortFold, PricesAndCost) {
  // "anthropic/sonnet" is deliberately a number rather than an object, so it must be passed over
  // as a price. The textual cache_read rate must count as zero.
  constexpr const char* kPrices = R"({"sonnet":{"input_per_m":3,"output_per_m":15.0,"cache_read_per_m":"x"},
                                      "anthropic/sonnet":5, "free":{}})";
  constexpr const char* kRow =
      R"({"experiment_id":"%s","status":"graded","pass":%s,"usage":{"input":1000000,"output":1000000,"cache_read":1000000},%s})";
  // `model` is pasted in as ready JSON members, without a trailing comma. The text has to fit the
  // buffer, because snprintf would cut it and leave broken JSON.
  auto row = [&](const char* cohort, bool pass, const char* model) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kRow, cohort, pass ? "true" : "false", model);
    return std::string(buf);
  };
  // Each priced row costs 3 + 15 = 18 dollars. The first reaches "sonnet" by cutting the prefix,
  // the second through its requested model. The requested "anthropic/sonnet" gets no such cut and
  // stays unpriced, and "x/y/sonnet" shows that the last slash counts.
  const std::string lines =
      "[" + row("slash", true, R"("observed_model":"anthropic/sonnet")") + "," +
      row("slash", true, R"("observed_model":"other","requested_model":"sonnet")") + "," +
      row("requested-prefix", true, R"("requested_model":"anthropic/sonnet")") + "," +
      row("none-accepted", false, R"("observed_model":"x/y/sonnet")") + "," +
      row("fraction", true, R"("observed_model":"sonnet")") + "," +
      R"({"experiment_id":"fraction","status":"graded","pass":true,"observed_model":"sonnet","usage":{"input":12.5,"output":1}})" +
      "]";
  const Json c = cohorts_of(lines, kPrices);
  // Two accepted rows at 18 give 36 in total and 18 each. A cohort with none accepted keeps its
  // total but has a null per-accepted cost.
  struct Case {
    const char* cohort;
    const char* cost;
  } cases[] = {
      {"slash", R"({"measured":true,"dollars_total":36.0,"dollars_per_accepted":18.0})"},
      {"requested-prefix", R"({"measured":false,"dollars_total":null,"dollars_per_accepted":null})"},
      {"none-accepted", R"({"measured":true,"dollars_total":18.0,"dollars_per_accepted":null})"},
      {"fraction", R"({"measured":false,"dollars_total":null,"dollars_per_accepted":null})"},
  };
  for (const auto& k : cases) EXPECT_EQ(json_text::compact_dumps(c.at(k.cohort).at("cost")), k.cost) << k.cohort;
  // One of the two rows has a fractional input count, so its usage is missing and the sums of the
  // other row are dropped as well.
  EXPECT_EQ(json_text::compact_dumps(c.at("fraction").at("tokens")),
            R"({"input":0,"output":0,"cache_read":0,"cache_write":0})");
  EXPECT_EQ(c.at("fraction").at("excluded").at("usage_missing"), 1);
  // Without prices the tokens still add up.
  const Json unpriced = cohorts_of(lines);
  EXPECT_EQ(unpriced.at("slash").at("tokens").at("input"), 2000000);
  EXPECT_TRUE(unpriced.at("slash").at("cost").at("dollars_total").is_null());

  // cohorts_of has taken the cohorts out of their wrapper, so it is put back here for cohort_text.
  const std::string text = cohort_text(Json{{"cohorts", c}});
  // With nothing accepted the line ends in the total instead of a price per accepted attempt.
  EXPECT_NE(text.find("  none-accepted: attempts=1 graded=1 accepted=0 rate=0.0% [0.0,0.0] median=0.0s in=1000000 "
                      "out=1000000 cache_r=1000000 cache_w=0 $18.0000 total (0 accepted)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  slash: attempts=2 graded=2 accepted=2 rate=100.0% [100.0,100.0] median=0.0s in=2000000 "
                      "out=2000000 cache_r=2000000 cache_w=0 $18.0000/accepted\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" cache_w=0 cost unmeasured\n"), std::string::npos) << text;
}

// Covers an odd count, an even count whose middle two are averaged, rounding to four places, and a
// null duration, which leaves no value and so gives 0.
TEST(CohortFold, MedianWallTime) {
  struct Case {
    const char* durations;
    double median;
  } cases[] = {{"[3,1,2]", 2.0}, {"[1,2]", 1.5}, {"[0.33333]", 0.3333}, {"[null]", 0.0}};
  for (const auto& c : cases) {
    Json lines = Json::array();
    // The rows carry no experiment_id, which is why the result is read from "(no cohort)".
    for (const auto& d : Json::parse(c.durations)) lines.push_back({{"status", "graded"}, {"duration_s", d}});
    EXPECT_EQ(cohorts_of(lines.dump()).at("(no cohort)").at("median_wall_s"), c.median) << c.durations;
  }
}

TEST(CohortInterval, PinnedResampleBounds) {
  // Values of 2000 resamples from the fixed seed: they may never drift.
  struct Case {
    // A bound is a whole number of hits over n, rounded to four places: for n = 7 they are 1/7 =
    // 0.1429 and 6/7 = 0.8571. When all or none pass, each resample gives the same rate and the
    // interval shrinks to a point.
    std::uint64_t n, passes;
    double lo, hi;
  } cases[] = {
      {0, 0, 0.0, 0.0},
      {1, 1, 1.0, 1.0},
      {1, 0, 0.0, 0.0},
      {7, 3, 0.1429, 0.8571},
      {40, 30, 0.625, 0.875},
      {100, 50, 0.4, 0.59},
      {10, 7, 0.4, 1.0},
      {20, 20, 1.0, 1.0},
      // the 49th and 51st smallest differ from the 50th here, and the 1949th and 1951st from the 1950th
      {500, 250, 0.454, 0.544},
      {200, 150, 0.69, 0.81},
      {150, 60, 0.32, 0.4733},
  };
  for (const auto& c : cases) {
    // Exact equality works because the draws are integer arithmetic from a fixed seed and the
    // bounds are rounded.
    const auto ci = pass_rate_ci95(c.n, c.passes);
    EXPECT_EQ(ci[0], c.lo) << c.n << "/" << c.passes;
    EXPECT_EQ(ci[1], c.hi) << c.n << "/" << c.passes;
  }
}

}  // namespace
}  // namespace jiv::evals_trend
