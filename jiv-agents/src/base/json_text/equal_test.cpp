// Equality of stored JSON values: integers and floats apart, member order not.
#include "base/json_text/equal.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace jiv::json_text {
namespace {

TEST(JsonEqual, EqualityKeepsIntegersAndFloatsApart) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"1", "1", true},          {"1", "1.0", false},           {"1.5", "1.5", true},
      {"-1", "18446744073709551615", false},                    {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},                {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.same) << c.a << " " << c.b;
  // A signed and an unsigned integer of one value are equal.
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  EXPECT_FALSE(json_equal(Json(std::int64_t{-5}), Json(std::uint64_t{5})));
}

}  // namespace
}  // namespace jiv::json_text
