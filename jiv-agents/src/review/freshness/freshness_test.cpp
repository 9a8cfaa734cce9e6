#include "review/freshness/freshness.h"

#include <gtest/gtest.h>

namespace jiv::review_freshness {
namespace {

TEST(Freshness, Labels) {
  EXPECT_EQ(Freshness::fresh().as_label(), "fresh");
  EXPECT_EQ(Freshness::stale().as_label(), "stale");
  EXPECT_EQ((Freshness{Freshness::Kind::carried_interdiff, 3, 40}).as_label(), "carried_interdiff(n=3, cap=40)");
  EXPECT_EQ(Freshness{Freshness::Kind::carried_docs_only}.as_label(), "carried_docs_only");
}

TEST(FreshnessResolver, OnlyTheHeadItselfIsFresh) {
  FreshnessResolver r("git", ".", "", "abc123", 100);
  EXPECT_EQ(r.freshness("abc123"), Freshness::fresh());
  EXPECT_EQ(r.freshness("abc12"), Freshness::stale());
  EXPECT_EQ(r.freshness(""), Freshness::stale());
  EXPECT_EQ(exact_head_freshness("", ""), Freshness::stale());
  EXPECT_TRUE(r.unfetched().empty());
}

TEST(FreshnessResolver, BaseRef) {
  EXPECT_EQ(FreshnessResolver("git", ".", "  ", "h", 1).base(), "origin/main");
  EXPECT_EQ(FreshnessResolver("git", ".", " dev ", "h", 1).base(), "origin/dev");
  EXPECT_EQ(FreshnessResolver("git", ".", "origin/dev", "h", 1).base(), "origin/dev");
}

}  // namespace
}  // namespace jiv::review_freshness
