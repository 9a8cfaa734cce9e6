/*
 * Tests the feed search through its three public functions. The query tests start from an overlay
 * with one loaded event and no pending page, then look at what apply_query left in it. Completion
 * runs as a table of queries against three events, and the popup is checked by row count and a few
 * labels.
 */
#include "mux/feed/search.h"

#include <gtest/gtest.h>

using namespace jiv::client::feed_view;
namespace sr = jiv::search;

namespace {

FeedOverlay searched(const std::string& query) {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  // Cleared so that a page pending afterwards can only come from apply_query; the event below
  // likewise shows whether the window was emptied.
  o.pending.reset();
  FeedItem e;
  e.ts = "t";
  e.kind = "k";
  o.window.items = {e};
  o.query = query;
  // A fixed time keeps the parse independent of the wall clock.
  sr::apply_query(o, 1700000000);
  return o;
}

TEST(FeedSearch, WhatTheVerbCanApplyIsPushedDown) {
  const FeedOverlay o = searched("kind:node_shipped,pr_created lead:lead-1");
  ASSERT_TRUE(std::holds_alternative<jiv::search_query::Parsed>(o.parsed));
  ASSERT_TRUE(o.filter);
  EXPECT_EQ(o.filter->kind, "node_shipped,pr_created");
  EXPECT_EQ(o.filter->lead, "lead-1");
  EXPECT_TRUE(o.server_filter);
  EXPECT_TRUE(o.window.items.empty());
  EXPECT_EQ(o.pending, PageReq::latest());
  EXPECT_TRUE(o.force);
  // A key the verb cannot filter on leaves the filtering to the client.
  const FeedOverlay model = searched("model:opus");
  EXPECT_FALSE(model.filter);
  EXPECT_FALSE(model.server_filter);
  EXPECT_TRUE(std::holds_alternative<jiv::search_query::Parsed>(model.parsed));
  // A window on the stamps becomes the epoch flags; one before the epoch is sent as 0.
  const FeedOverlay old = searched("ts:>1960-01-01");
  ASSERT_TRUE(old.filter);
  EXPECT_EQ(old.filter->since_epoch, 0u);
}

TEST(FeedSearch, AnEmptyQueryRefetchesAndAnUnparsableOneChangesNothing) {
  FeedOverlay o = searched("kind:k");
  // The first query emptied the window, so it is refilled, and the fetch marks are cleared, to
  // make any change by the next call visible.
  o.window.items.resize(3);
  o.pending.reset();
  o.force = false;
  o.query = "status:open";
  sr::apply_query(o, 0);
  EXPECT_TRUE(std::holds_alternative<std::string>(o.parsed));
  EXPECT_TRUE(o.filter);
  EXPECT_EQ(o.window.items.size(), 3u);
  EXPECT_FALSE(o.pending);
  EXPECT_FALSE(o.force);
  o.query.clear();
  sr::apply_query(o, 0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.parsed));
  EXPECT_FALSE(o.filter);
  EXPECT_EQ(o.window.items.size(), 3u) << "the loaded events stay";
  EXPECT_EQ(o.pending, PageReq::latest());
  EXPECT_TRUE(o.force);
}

TEST(FeedSearch, TabCompletesKeysAndLoadedValues) {
  std::vector<FeedItem> items(3);
  for (auto& e : items) e.ts = "t";
  items[0].kind = "node_created";
  items[0].session_id = "abc1";
  items[1].kind = "node_shipped";
  items[1].session_id = "abd2";
  // Repeats the first event's kind, as loaded events often do; candidates are collected without
  // duplicates.
  items[2].kind = "node_created";
  struct Case {
    const char* query;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"sid:ab", "sid:abc1"},
      {"sid:abc1", "sid:abc1"},
      {"kind:Node", std::nullopt},
      {"k:node_c", "k:node_created"},
      {"status:", std::nullopt},
      {"x yq", std::nullopt},
      {"x a", "x actor"},
      {"x actor", "x actor"},
      {"", "a"},
      {"a", "actor"},
      {"is", "is"},
  };
  // Candidates must start with the typed word, so a finished word with no longer match returns
  // itself: "sid:abc1" rules out abd2 and stays.
  for (const auto& c : cases) EXPECT_EQ(sr::complete(c.query, items), c.want) << c.query;
}

TEST(FeedSearch, TheKeysPopupListsTheFeedsQueryKeys) {
  const auto p = sr::feed_keys_popup();
  EXPECT_EQ(p.chrome.title, "feed keys");
  // Header and separator, three lines of panel keys, header and separator again, then 23 query
  // keys, the first at index 7. The 23 must follow the number of event keys in the table.
  ASSERT_EQ(p.rows.size(), 2u + 3u + 2u + 23u);
  EXPECT_EQ(std::get<jiv::popup::Item>(p.rows[2]).label, "up/down row - enter details - o order");
  EXPECT_EQ(std::get<jiv::popup::Item>(p.rows[7]).label, "id: n: - value prefix");
  EXPECT_EQ(std::get<jiv::popup::Item>(p.rows.back()).label, "details: body: - text");
}

}  // namespace
