// The backlog lane: the queue order, the cut, the head mark and the card
// records as the wire carries them.

#include "mux/records/backlog_lane.h"

#include <gtest/gtest.h>

namespace jiv::backlog_lane {
namespace {

using proto::BacklogCard;
using proto::CardState;
namespace records = proto::records;

// The defaults give a Ready card without a creation time, so a case spells out just the keys it is
// about. The slug stays as a fresh card has it.
Candidate node(std::string id, std::optional<std::string> project, std::optional<double> rank, std::string priority,
               std::string created = "", CardState state = CardState::Ready) {
  Candidate c;
  c.card.id = std::move(id);
  c.card.priority = std::move(priority);
  c.card.project = std::move(project);
  c.card.state = state;
  c.rank = rank;
  c.created_at = std::move(created);
  return c;
}

std::vector<std::string> ids(const std::vector<BacklogCard>& q) {
  std::vector<std::string> out;
  for (const auto& c : q) out.push_back(c.id);
  return out;
}

TEST(BacklogLane, PriorityClassesAreExactSpellings) {
  // "p10", " p1", "high" and the empty text fail on length; "P0" and "p4" have the right length
  // and fail on a character.
  const std::vector<std::pair<std::string, int>> cases = {
      {"p0", 0}, {"p1", 1}, {"p2", 2}, {"p3", 3}, {"P0", 9}, {"p4", 9}, {"p10", 9}, {"", 9}, {" p1", 9}, {"high", 9}};
  for (const auto& [text, cls] : cases) EXPECT_EQ(priority_class(text), cls) << text;
}

// Where a case tests an early key, the later keys often point the other way. In the first one "a"
// has rank 1 and p0 and still loses to "b", which has a project but no rank and only p3.
TEST(BacklogLane, QueueOrderTakesEachKeyInTurn) {
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a project before none", {node("a", std::nullopt, 1, "p0"), node("b", "x", std::nullopt, "p3")}, {"b", "a"}},
      {"projects bytewise, a prefix first", {node("a", "web2", 1, "p0"), node("b", "web", 9, "p3"), node("c", "Web", 9, "p3")},
       {"c", "b", "a"}},
      {"a ranked node before an unranked p0", {node("a", "x", std::nullopt, "p0"), node("b", "x", 5.5, "p3")}, {"b", "a"}},
      {"ranks ascending", {node("a", "x", 2, "p2"), node("b", "x", -1.5, "p2"), node("c", "x", 0, "p2")}, {"b", "c", "a"}},
      {"an upper-case priority is class 9", {node("a", "x", std::nullopt, "P0"), node("b", "x", std::nullopt, "zz"),
                                             node("c", "x", std::nullopt, "p3")},
       {"c", "a", "b"}},
      {"creation time bytewise, none first", {node("a", "x", std::nullopt, "p1", "2026-02"), node("b", "x", std::nullopt, "p1", ""),
                                              node("c", "x", std::nullopt, "p1", "2026-01")},
       {"b", "c", "a"}},
      {"equal keys keep snapshot order", {node("c", "x", 1, "p1", "t"), node("a", "x", 1, "p1", "t"), node("b", "x", 1, "p1", "t")},
       {"c", "a", "b"}},
  };
  // queue_of takes its vector by value, so the const case is copied and its input stays as
  // written. Comparing ids alone checks the order and leaves the other fields out.
  for (const auto& c : cases) EXPECT_EQ(ids(queue_of(c.in)), c.want) << c.name;
}

// The input runs from n100 down to n56, newest first, so the sort must reverse it before the cut.
// A cut made before the sort would keep n100 to n61 instead.
TEST(BacklogLane, MoreThanFortyNodesAreCutToForty) {
  std::vector<Candidate> in;
  for (int i = 0; i < 45; ++i) {
    const std::string n = std::to_string(100 - i);
    // Creation times compare as text, so the number is padded to three digits: "056" sorts before
    // "100", while a bare "56" would sort after it.
    in.push_back(node("n" + n, "x", std::nullopt, "p2", std::string(3 - n.size(), '0') + n));
  }
  const auto q = queue_of(in);
  ASSERT_EQ(q.size(), kQueueLength);
  // The oldest forty stay; the five newest are dropped.
  EXPECT_EQ(q.front().id, "n56");
  EXPECT_EQ(q.back().id, "n95");
}

// The ranks fix the order a, b, c, d. Card a comes first but is InFlight, so the mark passes to b,
// and c gets none although it is Ready too.
TEST(BacklogLane, OnlyTheFirstReadyCardIsTheHead) {
  auto q = queue_of({node("a", "x", 1, "p1", "", CardState::InFlight), node("b", "x", 2, "p1", "", CardState::Ready),
                     node("c", "x", 3, "p1", "", CardState::Ready), node("d", "x", 4, "p1", "", CardState::Blocked)});
  std::vector<bool> heads;
  for (const auto& c : q) heads.push_back(c.head);
  EXPECT_EQ(heads, (std::vector<bool>{false, true, false, false}));
  // A stale mark is cleared; without a Ready card none is marked and no card carries the key.
  q = {};
  // These cards are built by hand with the mark already set, and go straight to mark_head, so the
  // test shows that the mark is cleared and not merely left unset.
  for (auto s : {CardState::Blocked, CardState::InFlight}) {
    BacklogCard c;
    c.id = "n";
    c.state = s;
    c.head = true;
    q.push_back(c);
  }
  mark_head(q);
  for (const auto& c : q) {
    EXPECT_FALSE(c.head);
    EXPECT_EQ(records::to_text(c).find("head"), std::string::npos) << records::to_text(c);
  }
}

// Covers both ends of the format: a card with just the required fields plus an unknown key, which
// the reader skips, and a card with every optional field filled.
TEST(BacklogLane, CardsReadWithOnlyTheirFourLeadingFields) {
  auto c = records::read_text<BacklogCard>(R"({"id":"n1","slug":"","priority":"p2","state":"Blocked","extra":1})");
  ASSERT_TRUE(c) << c.error();
  BacklogCard want;
  want.id = "n1";
  want.priority = "p2";
  want.state = CardState::Blocked;
  // Whole-record equality also shows that the fields missing from the text kept the values of a
  // fresh card.
  EXPECT_EQ(*c, want);
  // Written back, absent fields stay off the wire.
  EXPECT_EQ(records::to_text(*c), R"({"id":"n1","slug":"","priority":"p2","state":"Blocked"})");
  // A full card, head set, in the one-key object form of its state.
  auto full = records::read_text<BacklogCard>(
      R"({"id":"n","slug":"s","priority":"p0","state":{"InFlight":null},"pane_id":3,"attach_id":"a","where_hint":"w",)"
      R"("project":"p","lane":"l","plan_path":"/p","head":true,"link":"https://x"})");
  ASSERT_TRUE(full) << full.error();
  // The state was read from its object form, {"InFlight":null}; the text written back below uses
  // the bare string, so the two directions differ on purpose.
  EXPECT_EQ(full->state, CardState::InFlight);
  EXPECT_EQ(full->pane_id, 3u);
  EXPECT_TRUE(full->head);
  EXPECT_EQ(records::to_text(*full),
            R"({"id":"n","slug":"s","priority":"p0","state":"InFlight","pane_id":3,"attach_id":"a","where_hint":"w",)"
            R"("project":"p","lane":"l","plan_path":"/p","head":true,"link":"https://x"})");
}

// Each text has one fault and is otherwise complete, so the message can be tied to that fault. An
// empty slug is accepted; a missing one is not.
TEST(BacklogLane, BadCardsAreRefusedWithTheReadersTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"slug":"","priority":"p2","state":"Ready"})", "missing field `id`"},
      {R"({"id":"n","priority":"p2","state":"Ready"})", "missing field `slug`"},
      {R"({"id":"n","slug":"","state":"Ready"})", "missing field `priority`"},
      {R"({"id":"n","slug":"","priority":"p2"})", "missing field `state`"},
      {R"({"id":"n","id":"m","slug":"","priority":"p2","state":"Ready"})", "duplicate field `id`"},
      {R"({"id":"n","slug":"","priority":"p2","state":"Done"})",
       "unknown variant `Done`, expected one of `Ready`, `Blocked`, `InFlight`"},
  };
  for (const auto& [text, want] : cases) {
    auto r = records::read_text<BacklogCard>(text);
    ASSERT_FALSE(r) << text;
    // Searches for the expected words inside the error, so the reader may put more text around
    // them.
    EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
  }
}

TEST(BacklogLane, VerbsReadBareOrAsOneKeyObjects) {
  EXPECT_EQ(records::read_text<proto::BacklogVerb>(R"("RankTop")").value(), proto::BacklogVerb::RankTop);
  EXPECT_EQ(records::read_text<proto::BacklogVerb>(R"({"EndMission":null})").value(), proto::BacklogVerb::EndMission);
  EXPECT_EQ(records::to_text(proto::BacklogVerb::Defer), R"("Defer")");
  // Names match by exact spelling, so the snake-case form of RankTop is refused and the error
  // lists the accepted ones.
  auto bad = records::read_text<proto::BacklogVerb>(R"("rank_top")");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("expected one of `RankTop`, `Defer`, `EndMission`"), std::string::npos) << bad.error();
}

TEST(BacklogLane, TheVerbTestFindsOnlyAQueuedCard) {
  const auto q = queue_of({node("n1", "x", 1, "p1"), node("n2", "x", 2, "p1")});
  ASSERT_NE(find_card(q, "n2"), nullptr);
  // Neither another letter case nor a mere prefix of an id finds a card.
  EXPECT_EQ(find_card(q, "N2"), nullptr);
  EXPECT_EQ(find_card(q, "n"), nullptr);
  EXPECT_EQ(gone_notice("n9"), "n9: no longer in the backlog");
  // Equality takes every field, the head mark included.
  auto other = q;
  EXPECT_EQ(other, q);
  // Card n2 is second and unmarked, since n1 is the first Ready card; flipping its mark makes it
  // the single difference between the two queues.
  other[1].head = !other[1].head;
  EXPECT_NE(other, q);
}

}  // namespace
}  // namespace jiv::backlog_lane
