/*
 * Parses small TOML documents and checks their JSON form, once for each kind of value and once for
 * floats that JSON cannot express.
 */
#include "config/agents_config/config_json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace jiv::agents_config {
namespace {

using json_text::Json;

TEST(ConfigJson, EachKindOfValue) {
  auto doc = parse_document(R"(
s = "text"
i = -3
f = 2.5
b = true
d = 2026-03-05
t = 07:32:00
dt = 1979-05-27T07:32:00Z
a = [1, "x", [false]]
[z]
y = 1
[z.x]
w = "deep"
)");
  ASSERT_TRUE(doc);
  // Comparing the whole text also pins the key order: s comes first in the document but after i in
  // the output, and x precedes y inside z.
  EXPECT_EQ(json_text::compact_dumps(to_json(*doc)),
            R"({"a":[1,"x",[false]],"b":true,"d":"2026-03-05","dt":"1979-05-27T07:32:00Z","f":2.5,"i":-3,"s":"text","t":"07:32:00","z":{"x":{"w":"deep"},"y":1}})");
}

TEST(ConfigJson, NonFiniteFloats) {
  auto doc = parse_document("inf = inf\nnan = nan\nlist = [-inf]\n");
  ASSERT_TRUE(doc);
  const Json nulls = to_json(*doc);
  EXPECT_TRUE(nulls["inf"].is_null());
  EXPECT_TRUE(nulls["nan"].is_null());
  EXPECT_TRUE(nulls["list"][0].is_null());
  // The choice must reach nested values too, hence the look into the list.
  const Json kept = to_json(*doc, NonFinite::keep);
  ASSERT_TRUE(kept["inf"].is_number_float());
  EXPECT_TRUE(std::isinf(kept["inf"].get<double>()));
  EXPECT_TRUE(std::isnan(kept["nan"].get<double>()));
  EXPECT_TRUE(std::isinf(kept["list"][0].get<double>()));
}

}  // namespace
}  // namespace jiv::agents_config
