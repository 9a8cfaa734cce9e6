/*
 * Pins the exact bytes of the text and JSON listings and the filtering done for the day report.
 * The expected strings spell out key order, nulls and the final line feed, so changing any of
 * these in the serializers breaks a test here.
 */
#include "needs/inbox/listing.h"

#include <gtest/gtest.h>

namespace jiv::needs {
namespace {

// Title is always absent, live is false and the time is fixed, so the expected strings differ only
// by what a test passes in.
NeedItem item(std::string kind, std::string id, std::optional<std::string> node, std::optional<std::string> name,
              std::string evidence) {
  return NeedItem{std::move(kind), std::move(id), std::move(node), std::move(name), std::nullopt,
                  "2025-03-01T09:00:00Z", std::move(evidence), false};
}

TEST(NeedsListing, TextLinesShowTheNameElseTheKey) {
  // The first item has both a name and an id and prints feat-x, not s1; the second has no name and
  // prints its id, claims.
  const std::vector<NeedItem> items = {
      item("budget_stop", "s1", "n-9", "feat-x", "loop stopped: Budget"),
      item("stale_claims", "claims", std::nullopt, std::nullopt, "1 stale claim(s), oldest 9d (node:n-1, holder w)"),
  };
  EXPECT_EQ(listing_text(items),
            "budget_stop feat-x - loop stopped: Budget\n"
            "stale_claims claims - 1 stale claim(s), oldest 9d (node:n-1, holder w)\n");
  EXPECT_EQ(listing_text({}), "");
}

TEST(NeedsListing, JsonIsOneCompactArrayOnOneLine) {
  EXPECT_EQ(listing_json({}), "[]\n");
  EXPECT_EQ(listing_json({item("mail_question", "b", std::nullopt, "b", "r: a -> b: s"),
                          item("budget_stop", "s1", "n-9", std::nullopt, "loop stopped: Budget")}),
            R"([{"kind":"mail_question","session_id":"b","node":null,"name":"b","title":null,)"
            R"("ts":"2025-03-01T09:00:00Z","evidence":"r: a -> b: s","live":false},)"
            R"({"kind":"budget_stop","session_id":"s1","node":"n-9","name":null,"title":null,)"
            R"("ts":"2025-03-01T09:00:00Z","evidence":"loop stopped: Budget","live":false}])"
            "\n");
}

TEST(DayQuestionItems, KeepsOnlyOperatorQuestionsInOrder) {
  // The mail item sits between the two questions, so the result shows both the filter and that q-2
  // stays ahead of q-1 without sorting.
  const std::vector<NeedItem> items = {
      item("operator_question", "q-2", std::nullopt, std::nullopt, "Later?"),
      item("mail_question", "q-9", std::nullopt, "b", "r: a -> b: s"),
      item("operator_question", "q-1", "n-1", "n-1", "Ship it?"),
  };
  auto out = day::question_items(items);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json_text::compact_dumps(out[0]),
            R"({"id":"q-2","question":"Later?","ts":"2025-03-01T09:00:00Z","node":null})");
  EXPECT_EQ(json_text::compact_dumps(out[1]),
            R"({"id":"q-1","question":"Ship it?","ts":"2025-03-01T09:00:00Z","node":"n-1"})");
  EXPECT_TRUE(day::question_items({items[1]}).empty());
}

}  // namespace
}  // namespace jiv::needs
