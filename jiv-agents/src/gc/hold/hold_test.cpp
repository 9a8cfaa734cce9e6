/*
 * Compares the serialised text, so a changed key order fails as well as a changed value.
 */
#include "gc/hold/hold.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::gc_sweep {
namespace {

TEST(GcHold, JsonKeysInOrderWithAnUnmeasuredAgeNull) {
  // The negative age is a measurement and is written as it stands; only an absent one becomes
  // null.
  Hold h{"w-1", "attended", "typed user turn 5s ago", -3, "transcript-mtime", true};
  EXPECT_EQ(hold_json(h).dump(),
            R"({"id":"w-1","reason":"attended","detail":"typed user turn 5s ago","age_s":-3,"age_basis":"transcript-mtime","escalated":true})");
  h.age_s.reset();
  h.escalated = false;
  EXPECT_EQ(hold_json(h).dump(),
            R"({"id":"w-1","reason":"attended","detail":"typed user turn 5s ago","age_s":null,"age_basis":"transcript-mtime","escalated":false})");
}

}  // namespace
}  // namespace jiv::gc_sweep
