#include "mux/feed/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace jiv::feed_overlay;
using Values = std::vector<std::string>;

namespace {

FeedItem event(std::string kind = "node_created") {
  FeedItem e;
  e.ts = "2027-01-02T03:04:05Z";
  e.kind = std::move(kind);
  return e;
}

Values at(const jiv::search_query::Row& row, const std::string& key) {
  const auto it = row.find(key);
  return it == row.end() ? Values{} : it->second;
}

TEST(FeedFields, ValuesAreLowerCasedOnceEachAndTheStampKeepsItsCase) {
  FeedItem e = event("Node_Created");
  e.node = "N-7";
  e.name = "Ann";
  e.title = "ANN";
  e.harness = "Claude";
  const auto row = event_fields(e, {});
  EXPECT_EQ(at(row, "kind"), Values{"node_created"});
  EXPECT_EQ(at(row, "ts"), Values{"2027-01-02T03:04:05Z"});
  EXPECT_EQ(at(row, "id"), Values{"n-7"});
  EXPECT_EQ(at(row, "harness"), Values{"claude"});
  // title, node, name: "ann" offered twice is kept once.
  EXPECT_EQ(at(row, "text"), (Values{"ann", "n-7"}));
  EXPECT_EQ(at(row, "has"), Values{"node"});
  EXPECT_FALSE(row.contains("session")) << "an absent value adds no key";
}

TEST(FeedFields, PullRequestNumbersProjectsAndClaims) {
  struct Case {
    const char* what;
    void (*fill)(FeedItem&);
    std::string key;
    Values want;
  };
  const std::vector<Case> cases = {
      {"pull url with more path", [](FeedItem& e) { e.url = "https://h/o/r/pull/123/files"; }, "pr", {"123"}},
      {"pull url has pr", [](FeedItem& e) { e.url = "https://h/o/r/pull/123/files"; }, "has", {"pr"}},
      {"letters after /pull/", [](FeedItem& e) { e.url = "https://h/o/r/pull/abc"; }, "pr", {}},
      {"letters still has pr", [](FeedItem& e) { e.url = "https://h/o/r/pull/abc"; }, "has", {"pr"}},
      {"trailing slash", [](FeedItem& e) { e.cwd = "/work/Proj/"; }, "project", {"proj"}},
      {"only slashes", [](FeedItem& e) { e.cwd = "//"; }, "project", {}},
      {"lead claim", [](FeedItem& e) { e.owner = "lead Bo L3 since noon"; }, "lead", {"bo"}},
      {"lead claim is the agent", [](FeedItem& e) { e.owner = "lead Bo L3 since noon"; }, "agent", {"bo"}},
      {"lead without L", [](FeedItem& e) { e.owner = "lead Bo"; }, "lead", {}},
      {"parenthesised claim", [](FeedItem& e) { e.owner = "node n-1 (Cy)"; }, "agent", {"cy"}},
      {"holder first",
       [](FeedItem& e) {
         e.holder = "Dee";
         e.owner = "lead Bo L1";
       },
       "agent",
       {"dee"}},
      {"event lead first",
       [](FeedItem& e) {
         e.lead = "Eve";
         e.holder = "Dee";
       },
       "lead",
       {"eve"}},
      {"epic", [](FeedItem& e) { e.owner = "epic  E-9 rest"; }, "epic", {"e-9"}},
      {"reason",
       [](FeedItem& e) {
         e.reason = "Why";
         e.detail = "More";
       },
       "details",
       {"why", "more"}},
      {"spawner", [](FeedItem& e) { e.parent = "S-1"; }, "spawner", {"s-1"}},
  };
  for (const auto& c : cases) {
    FeedItem e = event();
    c.fill(e);
    EXPECT_EQ(at(event_fields(e, {}), c.key), c.want) << c.what;
  }
}

TEST(FeedFields, TheContextAddsTheNodesProjectEpicAndOpenness) {
  const std::vector<nlohmann::ordered_json> nodes = {
      {{"id", "n-1"}, {"project", "Old"}},
      {{"id", "n-1"}, {"project", "Jiv"}, {"parent", "E-2"}},
      {{"id", "n-2"}, {"completed_at", "2027-01-01"}},
      {{"project", "no id"}},
  };
  const EventCtx ctx = EventCtx::from_rows(nodes, {});
  FeedItem e = event();
  e.node = "n-1";
  e.owner = "epic E-1";
  const auto row = event_fields(e, ctx);
  EXPECT_EQ(at(row, "project"), Values{"jiv"}) << "a later row replaces an earlier one";
  EXPECT_EQ(at(row, "epic"), (Values{"e-1", "e-2"}));
  EXPECT_EQ(at(row, "is"), Values{"open"});
  e.node = "n-2";
  EXPECT_EQ(at(event_fields(e, ctx), "is"), Values{});
}

TEST(FeedFields, ThePageFilterKeepsWhatTheQueryKeepsInOrder) {
  std::vector<FeedItem> items = {event("node_created"), event("pr_created"), event("node_shipped"),
                                 event("pr_created")};
  items[3].title = "second";
  auto q = jiv::search_query::parse("kind:pr_created", true, 0);
  ASSERT_TRUE(q) << q.error();
  filter_page(items, {}, *q);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "");
  EXPECT_EQ(items[1].title, "second");
  auto none = jiv::search_query::parse("kind:nothing_such", true, 0);
  ASSERT_TRUE(none) << none.error();
  filter_page(items, {}, *none);
  EXPECT_TRUE(items.empty());
}

}  // namespace
