/*
 * Checks the payload reader through read_org and the team line through census_line, using literal
 * input. The payload tests go from an empty document, through documents that must be refused, to
 * one large document mixing the accepted forms. They fix the difference between absent, null,
 * empty and zero, which the reader treats differently from member to member.
 */
#include "mux/org_block/org_block.h"

#include <gtest/gtest.h>

namespace jiv::org_overlay {
namespace {

// Blanks around the value are accepted, unlike the trailing word refused in the next test.
TEST(LanesPayload, AnEmptyObjectReadsAsNothingMeasured) {
  const auto o = read_org("  {}\n");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->lane_count);
  EXPECT_EQ(o->cost_source, "");
  EXPECT_FALSE(o->census.leads);
  EXPECT_FALSE(o->census.top_consumers) << "absent: the footprint reading is dark";
  EXPECT_TRUE(o->arms.empty());
}

TEST(LanesPayload, UnreadablePayloadsRefuseTheWhole) {
  // Each text is meant to break a single rule. 4294967296 is one more than a 32-bit count holds,
  // the five-element arm has one element more than its four names, and the number inside `rows`
  // shows that a fault deep in the document refuses all of it.
  const char* bad[] = {
      "not json",
      R"({} trailing)",
      R"({"census":null})",
      R"({"arms":null})",
      R"({"arms":[{"state":"ok"}]})",
      R"({"census":{"top_consumers":[{"procs":2}]}})",
      R"({"lane_count":-1})",
      R"({"lane_count":2.5})",
      R"({"lane_count":4294967296})",
      R"({"cost_source":null})",
      R"({"lane_count":1,"lane_count":2})",
      R"({"census":{"share":{"unattributed":{"rows":[1]}}}})",
      R"({"arms":[["memory","ok",{},"why","extra"]]})",
      R"([])",
  };
  for (const char* text : bad) EXPECT_FALSE(read_org(text)) << text;
}

TEST(LanesPayload, MembersTheirDefaultsAndPositionalRecords) {
  // One document covers both record forms: "cargo" is an object and "node" an array in table
  // order. It also has an unknown member, which must be ignored, and a null lane count, which is
  // accepted where a null census is not.
  const auto o = read_org(R"({"lane_count":null,"per_lane_cpu_cores":2,"future_member":{"x":1},
      "census":{"leads":3,"tests":0,"attribution_gap":"pids hidden","top_consumers":[{"name":"cargo"},
        ["node",4,12.5,"/w/a",3]],"share":{"held":2,"unattributed":{"count":1,"rows":["pid 9"]}},"read_ms":12},
      "arms":[{"name":"memory","value":{"free_fraction":0.25}},{"name":"memory","value":{"free_fraction":0.9}},
        {"name":"whole-machine cpu","value":{"busy_fraction":"0.5"}},["cpu admission","ok",{"ceiling":1}]]})");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->lane_count) << "null is no lane number";
  EXPECT_EQ(o->per_lane_cpu_cores, 2.0) << "an integer reads as a number";
  EXPECT_EQ(o->census.leads, 3u);
  EXPECT_EQ(o->census.tests, 0u);
  EXPECT_EQ(o->census.attribution_gap, "pids hidden");
  ASSERT_TRUE(o->census.top_consumers);
  ASSERT_EQ(o->census.top_consumers->size(), 2u);
  EXPECT_EQ((*o->census.top_consumers)[0].procs, 0u) << "no procs reads as 0";
  EXPECT_EQ((*o->census.top_consumers)[1].worktree, "/w/a");
  EXPECT_EQ((*o->census.top_consumers)[1].cpu_pct, 12.5);
  EXPECT_EQ(o->census.share->unattributed->rows, std::vector<std::string>{"pid 9"});
  EXPECT_EQ(o->census.read_ms, 12u);
  // Two arms are named "memory", with 0.25 and 0.9, so the result shows which one the lookup
  // takes.
  EXPECT_EQ(o->arm_number("memory", "free_fraction"), 0.25) << "the first arm of a name is read";
  EXPECT_FALSE(o->arm_number("whole-machine cpu", "busy_fraction")) << "a string is no number";
  // This arm is an array of three elements, so its reason is absent and takes the default.
  EXPECT_EQ(o->arm_number("cpu admission", "ceiling"), 1.0);
  EXPECT_FALSE(o->arm_number("absent arm", "x"));
  const auto empty = read_org(R"({"census":{"top_consumers":[]}})");
  ASSERT_TRUE(empty && empty->census.top_consumers);
  EXPECT_TRUE(empty->census.top_consumers->empty()) << "empty, not dark";
}

TEST(LanesPayload, CensusLineAndCounts) {
  EXPECT_EQ(census_line(std::nullopt, {}), "  team      no workers held");
  // A lead count of 0 is a reading and is printed, while none in the line above gives the fallback
  // text.
  EXPECT_EQ(census_line(0, {}), "  team      0 leads");
  EXPECT_EQ(census_line(2, {10, 400, std::nullopt}), "  team      2 leads · 1 working · 1 idle · 1 unknown age");
  // The ages sit on both sides of each bound: 299 is working, 300 and 7199 idle, 7200 and 28799
  // stale, and 28800 dead.
  EXPECT_EQ(census_line(std::nullopt, {299, 300, 7199, 7200, 28799, 28800}),
            "  team      1 working · 2 idle · 2 stale · 1 dead");
  EXPECT_EQ(count_or_unknown(std::nullopt), "unknown");
  EXPECT_EQ(count_or_unknown(0), "0");
}

}  // namespace
}  // namespace jiv::org_overlay
