/*
 * Checks the queue derived from snapshot texts: which nodes become cards, their state, column and
 * fields, the order and cut, the counts, the project scope and the texts that give no queue. Most
 * cases go through doc, which wraps nodes in a snapshot, and the table test finds its node again
 * with card.
 */
#include "board/backlog_view/queue.h"

#include <gtest/gtest.h>

namespace jiv::backlog_view {
namespace {

using proto::CardState;

// Takes one or more node objects already joined by commas, so a row can add children or blockers
// beside the node under test.
std::string doc(const std::string& nodes) { return R"({"entries":[)" + nodes + "]}"; }

// The pointer leads into q.cards and holds only as long as that queue lives unchanged; null means
// the node got no card.
const proto::BacklogCard* card(const Queue& q, const std::string& id) {
  for (const auto& c : q.cards)
    if (c.id == id) return &c;
  return nullptr;
}

// State and column are decided separately and may disagree. An "in-progress" node with queued_at
// is InFlight but sits in "Triage", since the column rules know only the spelling "in_progress". A
// started child moves its parent to "In Progress" while the parent's state stays Ready.
TEST(DeriveQueue, StatesAndColumnsOfEachCase) {
  struct Case {
    const char* nodes;
    std::optional<LiveClaims> claims;
    std::optional<CardState> state;  // none: the node "x" stays out
    std::optional<std::string> lane;
  } cases[] = {
      {R"({"id":"x","status":"ready","blocked_by":["gone"],"priority":"p1"})", std::nullopt, CardState::Blocked, "Now"},
      {R"({"id":"x","status":"claimed","blocked_by":["gone"]})", std::nullopt, CardState::Blocked, "Next"},
      {R"({"id":"x","status":"claimed","blocked_by":["gone"]})", LiveClaims{{"x", "s1"}}, CardState::InFlight, "In Progress"},
      {R"({"id":"x","status":"ready"})", LiveClaims{{"x", "s1"}}, CardState::InFlight, "In Progress"},
      {R"({"id":"x","status":"in-progress","queued_at":"t"})", std::nullopt, CardState::InFlight, "Triage"},
      {R"({"id":"x","status":"in-progress","priority":"p3"})", std::nullopt, CardState::InFlight, "Later"},
      {R"({"id":"x","status":"in_progress"})", std::nullopt, CardState::InFlight, "In Progress"},
      {R"({"id":"x","status":"ready","completed_at":"2026-01-01"})", std::nullopt, CardState::Ready, "Done"},
      {R"({"id":"x","status":"idea","blocked_by":["gone"]})", std::nullopt, CardState::Blocked, "Next"},
      {R"({"id":"x","status":"idea"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"x","status":"ready","type":"roadmap"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"x","status":"in_review","blocked_by":["gone"]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"x"})", std::nullopt, std::nullopt, std::nullopt},
      // A started child makes its parent in progress.
      {R"({"id":"x","status":"ready"},{"id":"k","parent":"x","status":"claimed"})", std::nullopt, CardState::Ready,
       "In Progress"},
      {R"({"id":"x","status":"ready"},{"id":"k","parent":"x","status":"done","completed_at":"t"})", std::nullopt,
       CardState::Ready, "In Progress"},
      {R"({"id":"x","status":"ready","blocked_by":["k"]},{"id":"k","status":"done","completed_at":"t"})", std::nullopt,
       CardState::Ready, "Next"},
  };
  for (const auto& c : cases) {
    auto q = derive_queue(doc(c.nodes), c.claims, std::nullopt);
    ASSERT_TRUE(q) << c.nodes;
    const auto* x = card(*q, "x");
    // Rows without a state expect no card, so the loop moves on before the pointer is used.
    if (!c.state) {
      EXPECT_EQ(x, nullptr) << c.nodes;
      continue;
    }
    // Ends the whole test on a null pointer, as the lines below read through it.
    ASSERT_NE(x, nullptr) << c.nodes;
    EXPECT_EQ(x->state, *c.state) << c.nodes;
    EXPECT_EQ(x->lane, c.lane) << c.nodes;
  }
}

// Node "a" carries usable values and "b" values of the wrong type or blank ones, which have to end
// as empty or missing fields instead of failing the derivation. The text uses "nodes" to cover the
// second name of the array.
TEST(DeriveQueue, CardFields) {
  auto q = derive_queue(
      R"({"nodes":[{"id":"a","slug":"s-a","status":"next","project":" alpha ","plan_path":"p.md","pr_url":"u","priority":5},)"
      R"({"id":"b","status":"ready","project":"  ","slug":7,"plan_path":1}]})",
      std::nullopt, std::nullopt);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->cards.size(), 2u);
  const auto& a = q->cards[0];
  EXPECT_EQ(a.slug, "s-a");
  EXPECT_EQ(a.project, "alpha");
  EXPECT_EQ(a.plan_path, "p.md");
  EXPECT_EQ(a.link, "u");
  // The priority 5 is a number, not text, so the card gets the default.
  EXPECT_EQ(a.priority, "p2");
  EXPECT_TRUE(a.head);
  const auto& b = q->cards[1];
  EXPECT_EQ(b.slug, "");
  // A project of spaces is trimmed to nothing and then left unset.
  EXPECT_EQ(b.project, std::nullopt);
  EXPECT_EQ(b.plan_path, std::nullopt);
  EXPECT_FALSE(b.head);
  EXPECT_FALSE(a.pane_id || a.attach_id || a.where_hint);
  // "entries" is taken before "nodes".
  auto both = derive_queue(R"({"entries":[],"nodes":[{"id":"a","status":"ready"}]})", std::nullopt, std::nullopt);
  ASSERT_TRUE(both);
  // An empty "entries" array is still an array, so the node under "nodes" is not looked at.
  EXPECT_TRUE(both->cards.empty());
}

TEST(DeriveQueue, OrderCutCountsAndHead) {
  std::string nodes;
  for (int i = 0; i < 41; ++i) {
    if (i) nodes += ",";
    // Each node is claimed, so all 41 fall in one column and in the InFlight state, while the
    // priorities cycle from p0 to p3.
    nodes += R"({"id":"n)" + std::to_string(i) + R"(","status":"claimed","priority":"p)" + std::to_string(i % 4) + R"("})";
  }
  auto q = derive_queue(doc(nodes), std::nullopt, std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->cards.size(), 40u);
  std::size_t total = 0;
  for (const auto& [lane, n] : q->lane_counts) total += n;
  // The counts cover the node that the cut dropped: 40 cards, but 41 counted.
  EXPECT_EQ(total, 41u);
  for (const auto& c : q->cards) EXPECT_FALSE(c.head);  // none is Ready

  auto ranked = derive_queue(
      doc(R"({"id":"u","status":"ready","project":"alpha"},{"id":"r25","status":"ready","project":"alpha","rank":2.5},)"
          R"({"id":"r1","status":"ready","project":"alpha","rank":1},{"id":"np","status":"ready","priority":"p0"},)"
          R"({"id":"P1","status":"ready","project":"alpha","priority":"P1","created_at":"2026"},)"
          R"({"id":"d","status":"ready","completed_at":"t"},{"id":"q","status":"ready","queued_at":"t"},)"
          R"({"id":"c","status":"ready","project":"alpha","priority":"p1","created_at":"2027"})"),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(ranked);
  std::vector<std::string> ids;
  for (const auto& c : ranked->cards) ids.push_back(c.id);
  // Ranked nodes lead by number, 1 before 2.5. Then "c" with p1 precedes "u" although it was
  // created later than "P1", and the nodes without a project come last, even "np" with p0.
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r25", "c", "u", "P1", "np", "d", "q"}));
  EXPECT_TRUE(ranked->cards[0].head);
  // This is "P1": the upper-case priority is not recognized and falls to the default column.
  EXPECT_EQ(ranked->cards[4].lane, "Next");
  // "Now" holds c and np; "Next" holds r1, r25, u and P1; q and d fill the other two. Columns
  // without nodes are absent rather than listed with zero.
  EXPECT_EQ(ranked->lane_counts, (std::vector<std::pair<std::string, std::size_t>>{
                                     {"Now", 2}, {"Next", 4}, {"Triage", 1}, {"Done", 1}}));
}

TEST(DeriveQueue, ProjectScope) {
  const std::string nodes = doc(
      R"({"id":"a","status":"ready","project":"alpha"},{"id":"b","status":"ready","project":"beta"},{"id":"n","status":"ready"})");
  // Collects into a set, so these checks do not depend on card order. The queue passed in has to
  // exist.
  auto ids_of = [](const std::optional<Queue>& q) {
    std::set<std::string> out;
    for (const auto& c : q->cards) out.insert(c.id);
    return out;
  };
  EXPECT_EQ(ids_of(derive_queue(nodes, std::nullopt, std::set<std::string>{"alpha"})), (std::set<std::string>{"a", "n"}));
  // An empty scope differs from no scope: it shuts out each node that names a project and leaves
  // just "n".
  EXPECT_EQ(ids_of(derive_queue(nodes, std::nullopt, std::set<std::string>{})), (std::set<std::string>{"n"}));
  EXPECT_EQ(ids_of(derive_queue(nodes, std::nullopt, std::nullopt)), (std::set<std::string>{"a", "b", "n"}));
}

// An "entries" or "nodes" member of another type gives no queue at all, which callers can tell
// apart from a queue without cards.
TEST(DeriveQueue, TextsWithoutANodeArrayGiveNoQueue) {
  for (const char* text : {"", "not json", "[]", R"({"entries":{}})", R"({"other":[]})", R"({"nodes":3})"})
    EXPECT_EQ(derive_queue(text, std::nullopt, std::nullopt), std::nullopt) << text;
}

}  // namespace
}  // namespace jiv::backlog_view
