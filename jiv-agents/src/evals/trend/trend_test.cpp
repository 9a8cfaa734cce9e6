// The least summary: an empty history's, which must not claim the evals never ran.
#include "evals/trend/trend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::evals_trend {
namespace {

TEST(SummaryPayload, AnEmptyHistoryHasNoRowsAndNoNeverRan) {
  for (const char* path : {"", "/no/such/evals-history.jsonl"}) {
    json_text::Json s = summary_payload(path, 7, 1'700'000'000'000);
    ASSERT_TRUE(s.is_object()) << path;
    EXPECT_EQ(s.value("row_count", -1), 0) << path;
    EXPECT_FALSE(s.contains("never_ran")) << path;
  }
}

}  // namespace
}  // namespace jiv::evals_trend
