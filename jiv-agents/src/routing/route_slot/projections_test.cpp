/*
 * Checks the list cutters on small literal inputs, comparing JSON results as compact text so that
 * member order counts too.
 */
#include "routing/route_slot/projections.h"

#include <gtest/gtest.h>

namespace jiv::route_slot {
namespace {

TEST(RouteSlotProjections, ViewRecords) {
  const DecisionMap map = {{"routing-view:a1", {"allow", "t1", "d1"}},
                           {"routing-view:a12", {"deny", "t2", "d2"}},
                           {"routing-view:e", {"", "t3", "d3"}}};
  struct Case {
    const char* id;
    std::set<std::string> withdrawn;
    const char* records;
  };
  const Case cases[] = {
      {"a1", {}, R"j([{"subject":"routing-view:a1","decision":"allow","ts":"t1","decision_id":"d1","lifecycle":"live"}])j"},
      {"a1", {"d1"}, "[]"},
      {"e", {}, "[]"},
      {"", {}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text::compact_dumps(view_records(map, c.withdrawn, c.id)), c.records) << c.id;
}

TEST(RouteSlotProjections, ChainsAndResets) {
  // Only the second and fourth entries pass the prefix test: the first lacks the trailing blank,
  // the third is an object that merely has the prefix as a key, and the last is a number.
  const Json chain = Json::array({"slot skip", "slot skip ", Json{{"slot skip ", 1}}, "slot skip L r capacity=low", 4});
  EXPECT_EQ(json_text::compact_dumps(skipped_lane_lines(chain)), R"j(["slot skip ","slot skip L r capacity=low"])j");
  EXPECT_EQ(json_text::compact_dumps(skip_records(chain)),
            R"j([{"name":"","reason":"exhausted"},{"name":"r","reason":"capacity=low"}])j");
  // "c" holds text and drops out even when asked for by name, while the negative number stays
  // because only the type is checked, not the range.
  const Json resets = Json::parse(R"j({"a":200,"b":100,"c":"x","d":-1.5})j");
  EXPECT_EQ(reset_times(resets, "b"), (std::vector<double>{100}));
  EXPECT_EQ(reset_times(resets, ""), (std::vector<double>{200, 100, -1.5}));
  EXPECT_EQ(reset_times(resets, "c"), (std::vector<double>{}));
  EXPECT_EQ(reset_times(Json::array(), ""), (std::vector<double>{}));
}

}  // namespace
}  // namespace jiv::route_slot
