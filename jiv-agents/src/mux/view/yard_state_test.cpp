// The yard's state in the view: the crowd's eyes, the animation's poses and
// their deadlines, and which fetch answers land.

#include "mux/view/yard_state.h"

#include <gtest/gtest.h>

#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

using namespace std::chrono_literals;
using chrome_screen::squad_agent;
using chrome_screen::two_pane_screen;
using sprites::Eye;

// Builds one agent row per case, adds fold needs for three of them, and checks that the crowd
// keeps the row order and gives each row the expected eye.
TEST(YardCrowd, EyesFollowTheRowInOrderWithTheRoleLevelAsTeam) {
  struct Case {
    // Also used as the agent's name, which is how a need below finds its row.
    const char* what;
    std::optional<uint64_t> pr;
    bool exited;
    std::optional<proto::AgentBadge> badge;
    Eye eye;
  };
  // The blocked and done rows get At without a fold item, so the view's own queue must already
  // hold a need for them. The two Degree rows and the operator question are plain working agents
  // here; their eyes come only from the fold set below.
  const Case cases[] = {
      {"working", {}, false, proto::AgentBadge::working, Eye::Dot},
      {"an open PR wins over exited", 12, true, proto::AgentBadge::blocked, Eye::Star},
      {"exited while working", {}, true, proto::AgentBadge::working, Eye::Ring},
      {"blocked, so it needs the operator", {}, false, proto::AgentBadge::blocked, Eye::At},
      {"done and unseen", {}, false, proto::AgentBadge::done, Eye::At},
      {"no badge", {}, false, std::nullopt, Eye::Ring},
      {"working with a wedged review", {}, false, proto::AgentBadge::working, Eye::Degree},
      {"working at a budget stop", {}, false, proto::AgentBadge::working, Eye::Degree},
      {"working with an operator question", {}, false, proto::AgentBadge::working, Eye::At},
      {"an open PR wins over a need", 9, false, proto::AgentBadge::blocked, Eye::Star},
  };
  std::vector<proto::AgentRow> rows;
  for (const Case& c : cases) {
    auto a = squad_agent(c.what, std::nullopt);
    a.pr = c.pr;
    a.exited = c.exited;
    a.badge = c.badge;
    rows.push_back(a);
  }
  // Set on one row only, so that the last two checks see both a given role level and the default
  // of 0.
  rows[0].role_level = 3;
  View v = two_pane_screen(rows);
  // The fold's needs reach the agents they name; the operator question outranks
  // the wedged review the same agent has.
  const auto need = [](std::string kind, std::string name) {
    FoldItem f;
    f.kind = std::move(kind);
    f.session_id = "s-" + name;
    f.name = std::move(name);
    return f;
  };
  // The last two items name the same agent. Its wedged review alone would give Degree, so At shows
  // that the more urgent entry was used, although it comes second in this list.
  v.set_needs_fold(std::vector<FoldItem>{need("review_wedged", "working with a wedged review"),
                                         need("budget_stop", "working at a budget stop"),
                                         need("review_wedged", "working with an operator question"),
                                         need("operator_question", "working with an operator question")});
  const auto crowd = yard_crowd(v);
  // Asserted before the loop, which indexes `cases` by the crowd's positions.
  ASSERT_EQ(crowd.size(), std::size(cases));
  for (size_t i = 0; i < crowd.size(); ++i) {
    EXPECT_EQ(crowd[i].name, cases[i].what);
    EXPECT_EQ(crowd[i].eye, cases[i].eye) << cases[i].what;
  }
  EXPECT_EQ(crowd[0].role_level, 3u);
  EXPECT_EQ(crowd[1].role_level, 0u) << "no role level is team 0";
}

// Checks poses and deadlines against a fixed start, with offsets added to it, so the test never
// sleeps.
TEST(YardAnimation, StepsEvery800msRepeatsAfterThreeAndWakesTheLoopForEach) {
  View v = two_pane_screen({squad_agent("alpha", 1)});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(yard_deadline(v, t0)) << "a closed yard asks for no frame";
  open_yard(v, t0);
  EXPECT_TRUE(v.overlays.yard_refresh) << "opening wants a fetch";
  // Each pair sits on one side of a step's edge. At 2400 ms three whole steps have passed and 3 %
  // 3 starts again at pose 0; at 4000 ms it is 5 % 3 = 2.
  const std::pair<std::chrono::milliseconds, unsigned> poses[] = {
      {0ms, 0}, {799ms, 0}, {800ms, 1}, {1599ms, 1}, {1600ms, 2}, {2399ms, 2}, {2400ms, 0}, {4000ms, 2}};
  for (const auto& [at, pose] : poses) {
    EXPECT_EQ(yard_frame(v, t0 + at), pose) << at.count();
    EXPECT_EQ(v.compose_clock(t0 + at).yard_pose, pose) << "a new pose is a new screen";
  }
  EXPECT_EQ(yard_deadline(v, t0 + 799ms), t0 + 800ms);
  // On the edge itself the next deadline is a full step away; returning the same instant would
  // wake the loop again at once.
  EXPECT_EQ(yard_deadline(v, t0 + 800ms), t0 + 1600ms);
  // Two whole steps fit in 1700 ms, so the third edge, 2400 ms, is due. The view's own deadline
  // has to pass it on for the loop to wake.
  EXPECT_EQ(v.frame_deadline(t0 + 1700ms), t0 + 2400ms);
  close_yard(v);
  EXPECT_FALSE(yard_open(v));
  EXPECT_FALSE(yard_deadline(v, t0 + 1700ms));
  // While the yard was open this same instant gave pose 1; the close removed the start, so the
  // pose falls back to 0.
  EXPECT_EQ(v.compose_clock(t0 + 800ms).yard_pose, 0u);
}

// Walks one view through a stale answer, a failure, a success, a close and a reopening; each step
// relies on the state the one before left.
TEST(YardLanding, OnlyTheCurrentGenerationOfAnOpenYardLands) {
  View v = two_pane_screen({squad_agent("alpha", 1)});
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<yard_overlay::YardItem> one{{"c1", "alpha", {}, 17, "", 0, true}};
  open_yard(v, t0);
  const uint64_t gen = v.yard.generation;

  v.yard.in_flight = true;
  // Generations are compared for equality, so a higher number is refused just like an older one.
  EXPECT_FALSE(apply_yard(v, gen + 1, one, t0 + 1s)) << "a stale generation";
  EXPECT_FALSE(v.yard.in_flight) << "a dropped answer still ends the fetch";
  EXPECT_FALSE(v.yard.items);

  v.yard.in_flight = true;
  EXPECT_TRUE(apply_yard(v, gen, std::nullopt, t0 + 2s));
  EXPECT_FALSE(v.yard.in_flight);
  ASSERT_TRUE(v.yard.items);
  EXPECT_TRUE(v.yard.items->empty());
  EXPECT_TRUE(v.yard.failed);
  EXPECT_FALSE(v.yard.fetched_at) << "a failure stamps no fetch";

  // The flag is already down from the failure; landing depends on the generation and the open
  // yard, not on a fetch being marked as running.
  EXPECT_TRUE(apply_yard(v, gen, one, t0 + 3s));
  EXPECT_EQ(v.yard.items, one);
  EXPECT_FALSE(v.yard.failed);
  EXPECT_EQ(v.yard.fetched_at, t0 + 3s);

  close_yard(v);
  EXPECT_NE(v.yard.generation, gen) << "a close makes earlier fetches stale";
  EXPECT_EQ(v.yard.closes, 1u);
  open_yard(v, t0 + 4s);
  // Reopening does not bring the old generation back, so an answer from the first opening stays
  // stale although the yard is open again.
  EXPECT_FALSE(apply_yard(v, gen, std::nullopt, t0 + 5s)) << "fetched before the close";
  // The items outlive the close and the reopening, and the dropped failure did not empty them.
  EXPECT_EQ(v.yard.items, one);
  close_yard(v);
  // The generation is the current one here, so only the closed yard can be the reason for the
  // refusal.
  EXPECT_FALSE(apply_yard(v, v.yard.generation, std::nullopt, t0 + 6s)) << "the yard is closed";
  EXPECT_FALSE(v.yard.failed);
}

}  // namespace
}  // namespace jiv::client
