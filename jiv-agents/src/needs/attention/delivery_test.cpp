/*
 * Checks which level of a journal row each delivery field is read from, and which rows give no
 * delivery. The helper parses a row that is meant to be a delivery and returns it by value.
 */
#include "needs/attention/delivery.h"

#include <gtest/gtest.h>

namespace jiv::attention_delivery {
namespace {

Delivery read(const char* text) {
  auto row = json_text::parse(text);
  EXPECT_TRUE(row) << text;
  auto d = read_row(*row);
  EXPECT_TRUE(d) << text;
  return d.value_or(Delivery{});
}

TEST(AttentionDelivery, ReadsTheItemUnderDataFirstAndTheRungAndOutcomeUnderDataOnly) {
  // Both levels carry an id and a rung, and the ones under data must win.
  auto d = read(R"({"ts":"2025-03-01T10:00:00Z","type":"attention_delivery","item_id":"top",)"
                R"("rung":"top-rung","data":{"item_id":"q-1","rung":"mail","outcome":"delivered"}})");
  EXPECT_EQ(d.item_id, "q-1");
  EXPECT_EQ(d.rung, "mail");
  EXPECT_EQ(d.outcome, "delivered");
  EXPECT_EQ(d.ts, "2025-03-01T10:00:00Z");

  // Here the id falls back to the top level, but the rung there is ignored, and the number 7 gives
  // no outcome.
  d = read(R"({"type":"attention_delivery","item_id":"q-2","rung":"mail","data":{"outcome":7}})");
  EXPECT_EQ(d.item_id, "q-2");
  EXPECT_FALSE(d.rung);
  EXPECT_FALSE(d.outcome);
  EXPECT_EQ(d.ts, "");
}

TEST(AttentionDelivery, OtherRowsAndRowsWithoutAStringIdGiveNothing) {
  // In the third row the numeric id under data blocks the good one at the top level.
  for (const char* text : {R"({"type":"attention_answer","data":{"item_id":"q-1"}})",
                           R"({"kind":"attention_delivery","data":{"item_id":"q-1"}})",
                           R"({"type":"attention_delivery","data":{"item_id":3},"item_id":"q-1"})",
                           R"({"type":"attention_delivery"})", R"([1])"}) {
    auto row = json_text::parse(text);
    ASSERT_TRUE(row) << text;
    EXPECT_FALSE(read_row(*row)) << text;
  }
}

}  // namespace
}  // namespace jiv::attention_delivery
