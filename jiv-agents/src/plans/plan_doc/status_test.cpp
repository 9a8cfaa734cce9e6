/*
 * Table-driven checks of the status words, the forward-only projection, the child roll-up and the
 * wave numbers. The graph cases build their rows in memory with the `node` helper and hand them
 * straight to the rollup functions, so no store or file takes part. Expected counts and waves are
 * worked out by hand for small graphs that include parent loops, blocker loops and malformed rows.
 */
#include "plans/plan_doc/status.h"

#include <gtest/gtest.h>

namespace jiv::plan_doc {
namespace {

using json_text::Json;
using Opt = std::optional<std::string>;

TEST(PlanStatus, Canonical) {
  // The first case passes through each step: the spaces go, then the apostrophes, then "Shipped"
  // is lowered and its alias gives "in_review". Text outside the vocabulary is not refused, just
  // lower-cased.
  const std::pair<Opt, const char*> cases[] = {
      {"  'Shipped' ", "in_review"}, {std::nullopt, ""},     {"Blocked", "blocked"}, {"\"'done'\"", "done"},
      {"Archived", "superseded"},    {"stub", "idea"},       {"Done", "done"},       {"  ", ""},
      {"weird Thing", "weird thing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(status::canonical_status(in), want) << in.value_or("<none>");
  EXPECT_EQ(status::projection_rank("in_progress"), 2);
  // "idea" is a known status without a rank, so it shares -1 with unknown text and sits below
  // "design" when ranks are compared.
  EXPECT_EQ(status::projection_rank("idea"), -1);
  EXPECT_EQ(status::projection_rank(""), -1);
}

TEST(PlanStatus, Projection) {
  struct Case {
    Opt plan;
    const char* node;
    Opt want;
  };
  // The plan's word is canonicalised before ranks are compared: "shipped" counts as in_review (3),
  // so a node in review is no step forward, while a done node (4) is. A higher rank alone is not
  // enough, since "design" stays put for an in_progress node.
  const Case cases[] = {
      {"ready", "done", "done"},
      {"done", "ready", std::nullopt},
      {"in_review", "ready", std::nullopt},
      {"shipped", "in_review", std::nullopt},
      {"'Shipped'", "done", "done"},
      {"done", "superseded", std::nullopt},
      {"ready", "superseded", "superseded"},
      {"superseded", "done", std::nullopt},
      {"archived", "superseded", std::nullopt},
      {"design", "claimed", std::nullopt},
      {"design", "in_progress", std::nullopt},
      {"design", "blocked", std::nullopt},
      {"design", "deferred", std::nullopt},
      {"design", "Done", std::nullopt},  // node statuses are matched exactly
      {std::nullopt, "design", "design"},
      {std::nullopt, "idea", std::nullopt},
      {"idea", "ready", "ready"},
      {"whatever", "design", "design"},
      {"ready", "idea", std::nullopt},
      {"in_review", "done", "done"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status::project_plan_status(c.plan, c.node), c.want) << c.plan.value_or("<none>") << " / " << c.node;
}

// A null `blocked` leaves the `blocked_by` key out altogether. The parameter is plain Json so that
// a case can also pass something that is not a list.
Json node(const char* id, const char* parent, const char* status, const char* type = "task", Json blocked = nullptr) {
  Json n = {{"id", id}, {"parent", parent}, {"status", status}, {"type", type}};
  if (!blocked.is_null()) n["blocked_by"] = blocked;
  return n;
}

TEST(PlanRollup, CountsLeavesThroughEpics) {
  // The leaves under P are a, b, c, d and, through the epic e, e1 and e2: six, of which a, e1 and
  // e2 are done. The epic itself is not counted, an epic row without an id adds nothing, and a
  // numeric parent matches no id.
  std::vector<Json> nodes = {
      node("a", "P", "done"),         node("b", "P", "claimed"), node("c", "P", "blocked"),
      node("d", "P", "ready"),        node("e", "P", "idea", "epic"), node("e1", "e", "done"),
      node("e2", "e", "done"),        node("x", "Q", "done"),    Json{{"parent", "P"}, {"type", "epic"}},
      Json{{"parent", 7}, {"id", "n"}},
  };
  auto r = rollup::compute_rollup("P", nodes);
  EXPECT_EQ(r.progress, "3/6");
  EXPECT_EQ(r.total, 6);
  EXPECT_EQ(r.done, 3);
  EXPECT_EQ(r.in_flight, 1);
  EXPECT_EQ(r.blocked, 1);
  auto none = rollup::compute_rollup("leaf", nodes);
  EXPECT_EQ(none.progress, "0/0");
  EXPECT_EQ(none.total, 0);
}

TEST(PlanRollup, ParentCycleCountedOnce) {
  // A is under B and B under A: each subtree is walked once.
  std::vector<Json> nodes = {node("A", "B", "ready", "epic"), node("B", "A", "ready", "epic"),
                             node("t", "A", "done"), node("u", "B", "in_review")};
  // From A the walk finds t and the epic B, and from B it finds u and A again, which is already
  // seen and ends it. That leaves two leaves, with in_review counted as in flight.
  auto r = rollup::compute_rollup("A", nodes);
  EXPECT_EQ(r.progress, "1/2");
  EXPECT_EQ(r.in_flight, 1);
}

TEST(PlanWaves, ChainsCyclesAndSelfBlocks) {
  using Map = std::map<std::string, int64_t>;
  {
    // "outside" is no child of P, so it does not hold c back; b alone puts c in wave 2.
    std::vector<Json> nodes = {node("a", "P", "ready"), node("b", "P", "ready", "task", Json::array({"a"})),
                               node("c", "P", "ready", "task", Json::array({"b", "outside"}))};
    auto w = rollup::compute_waves("P", nodes);
    EXPECT_EQ(w.wave, (Map{{"a", 0}, {"b", 1}, {"c", 2}}));
    EXPECT_EQ(w.highest, 2);
  }
  {
    // The chain runs against the id order: one pass per link, same answer.
    std::vector<Json> nodes = {node("a", "P", "ready", "task", Json::array({"b"})),
                               node("b", "P", "ready", "task", Json::array({"c"})), node("c", "P", "ready")};
    EXPECT_EQ(rollup::compute_waves("P", nodes).wave, (Map{{"a", 2}, {"b", 1}, {"c", 0}}));
  }
  {
    // Members of the x-y loop start at 0, but z, which merely waits on the loop, still comes one
    // wave after x.
    std::vector<Json> nodes = {node("x", "P", "ready", "task", Json::array({"y"})),
                               node("y", "P", "ready", "task", Json::array({"x"})),
                               node("z", "P", "ready", "task", Json::array({"x"}))};
    auto w = rollup::compute_waves("P", nodes);
    EXPECT_EQ(w.wave, (Map{{"x", 0}, {"y", 0}, {"z", 1}}));
    EXPECT_EQ(w.highest, 1);
  }
  {
    // A node blocking itself is a loop of one, and a `blocked_by` that is not a list counts as no
    // blockers.
    std::vector<Json> nodes = {node("s", "P", "ready", "task", Json::array({"s"})),
                               node("t", "P", "ready", "task", "not a list")};
    EXPECT_EQ(rollup::compute_waves("P", nodes).wave, (Map{{"s", 0}, {"t", 0}}));
  }
  // -1 tells "no children" apart from a single wave numbered 0.
  auto empty = rollup::compute_waves("P", {});
  EXPECT_TRUE(empty.wave.empty());
  EXPECT_EQ(empty.highest, -1);
}

TEST(PlanWaves, OnCycleOnlyThroughUnplaced) {
  std::map<std::string, std::vector<std::string>> bl = {{"x", {"y"}}, {"y", {"x"}}, {"z", {"x"}}};
  EXPECT_TRUE(rollup::on_cycle("x", bl, {"x", "y", "z"}));
  // z leads into the x-y loop but never back to z, so it is not on a cycle itself.
  EXPECT_FALSE(rollup::on_cycle("z", bl, {"x", "y", "z"}));
  EXPECT_FALSE(rollup::on_cycle("x", bl, {"x", "z"}));  // y already placed breaks the loop
}

}  // namespace
}  // namespace jiv::plan_doc
