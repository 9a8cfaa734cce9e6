/*
 * Checks the release rules in two parts: plain tests feed literal reasons and details to the
 * matching, classifying, targeting and wording functions, and a fixture seeds a graph for the
 * settle functions. The fixture's graph holds one done node, N1, with one open do row. One test
 * closes that row through the production steps; the other first misses it by node and by session,
 * then swaps in steps that refuse each close. Those steps count closes and record pauses, so the
 * retry rule is checked without sleeping.
 */
#include "gc/sweep/release.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "gc/sweep/hold_words.h"
#include "graph/api/typed_api.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep::release_tests {
namespace {

using json_text::Json;

// The first three pairs are both of the stop class and match although their details differ.
// Outside it, #4 against #5, a capital O or one trailing space is enough to fail, and a stop hold
// does not match "open pr" even with an equal detail.
TEST(Release, MatchesTheStopClassWhateverTheDetailElseExactly) {
  struct Case {
    Release release;
    const char* reason;
    const char* detail;
    bool want;
  };
  const Case cases[] = {
      {{"w1", "needs live stop", "no terminal roster state"}, "stop refused", "pid 4 alive", true},
      {{"w1", "stop refused", "a"}, "needs live stop", "b", true},
      {{"w1", "stop refused", "a"}, "stop refused", "b", true},
      {{"w1", "open pr", "N1 #4"}, "open pr", "N1 #4", true},
      {{"w1", "open pr", "N1 #4"}, "open pr", "N1 #5", false},
      {{"w1", "open pr", "N1 #4"}, "Open pr", "N1 #4", false},
      {{"w1", "needs live stop", "x"}, "open pr", "x", false},
      {{"w1", "transcript unresolved", "absence is not quiet"}, "transcript unresolved", "absence is not quiet ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.release.matches(c.reason, c.detail), c.want) << c.release.reason << " -> " << c.reason;
}

// "something else" and the bare "N1 ready" show that transcript and planning holds are judged by
// their detail too, while "anything" shows that stop holds are not.
TEST(Release, OnlyFourHoldsCanBePushedThrough) {
  const std::pair<Release, ReleaseKind> cases[] = {
      {{"w1", "open do row on done node", "N1 merge_status unset"}, ReleaseKind::OpenDoRow},
      {{"w1", "stop refused", "anything"}, ReleaseKind::Stop},
      {{"w1", "needs live stop", "anything"}, ReleaseKind::Stop},
      {{"w1", "transcript unresolved", "absence is not quiet"}, ReleaseKind::TranscriptUnresolved},
      {{"w1", "transcript unresolved", "something else"}, ReleaseKind::None},
      {{"w1", "planning assignment not finished by this session",
        "N1 ready: no close and no plan written by this session"},
       ReleaseKind::Planning},
      {{"w1", "planning assignment not finished by this session", "N1 ready"}, ReleaseKind::None},
      {{"w1", "open pr", "N1 #4"}, ReleaseKind::None},
      {{"w1", "live claim held", "node:N1 (holder w2)"}, ReleaseKind::None},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(release_kind(r), want) << r.reason << ": " << r.detail;
}

// A row answers to one id only. The first row has a short id, so its own name "w1" does not reach
// it; the second has none and is reached by "w2".
TEST(Release, TargetsOnlyTheRowItNames) {
  state::RegistryEntry with_id, without;
  with_id.name = "w1";
  with_id.short_id = "abc123";
  without.name = "w2";
  const Release by_id{"abc123", "open pr", "N1 #4"};
  const Release by_name{"w2", "open pr", "N1 #4"};
  EXPECT_TRUE(release_targets(by_id, with_id));
  EXPECT_FALSE(release_targets(Release{"w1", "open pr", ""}, with_id)) << "a row with a short id is named by it";
  EXPECT_TRUE(release_targets(by_name, without));
  EXPECT_FALSE(release_targets(by_id, without));
  // The handle differs in case alone, and the empty reason and detail play no part in targeting.
  EXPECT_FALSE(release_targets(Release{"ABC123", "", ""}, with_id));
}

// The expected sentences are written out whole, so a change to a format string or to the
// diagnostic form of a keep reason fails here.
TEST(Release, RefusalsNameBothHolds) {
  const Release open_pr{"w1", "open pr", "N1 #4"};
  // An unchanged "open pr" hold is still refused: only four holds can be released.
  EXPECT_EQ(release_refused_keep("w1", open_pr, gc::KeepReason{gc::keep::OpenPr{"N1", 4}}),
            R"(w1: release refused: hold changed from open pr (N1 #4) to Some(OpenPr { node: "N1", pr: 4 }))");
  EXPECT_EQ(release_refused_keep("w1", open_pr, std::nullopt),
            "w1: release refused: hold changed from open pr (N1 #4) to None");
  EXPECT_EQ(release_refused_keep("w1", open_pr, gc::KeepReason{gc::keep::Operator{}}),
            "w1: release refused: hold changed from open pr (N1 #4) to Some(Operator)");
  // A crafted node id cannot break the line.
  EXPECT_EQ(release_refused_keep("w1", open_pr, gc::KeepReason{gc::keep::OpenDoRow{"N\"1\n\\"}}),
            R"(w1: release refused: hold changed from open pr (N1 #4) to Some(OpenDoRow { node: "N\"1\n\\" }))");
  // Unlike the keep form above, this one ends in a plain reason with its detail in parentheses,
  // not in None or Some(...).
  EXPECT_EQ(release_refused_hold("w1", Release{"w1", "needs live stop", "x"}, "open do row on done node", "N1 y"),
            "w1: release refused: hold changed from needs live stop (x) to open do row on done node (N1 y)");
  EXPECT_EQ(release_refused_unfillable("w1", "N1", "settle write refused: locked (after 5 attempts)"),
            "w1: release refused: the open do row on N1 is not fillable: settle write refused: locked (after 5 attempts)");
}

class SettleReleased : public ::testing::Test {
 protected:
  const std::string kSess = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";
  void SetUp() override {
    // The session entry has no ended_at, which leaves it open on a node that is already done; this
    // is the row both tests look for.
    Json open = {{"phase", "execute"}, {"harness", "codex"}, {"session_id", kSess}, {"started_at", "2026-01-01T00:00:00Z"}};
    graph_test::seed({Json{{"id", "N1"}, {"status", "done"}, {"completed_at", "2026-01-05T00:00:00Z"},
                           {"merge_status", "merged"}, {"sessions", Json::array({open})}}});
  }
  std::vector<Json> rows() {
    auto r = backlog::api::rows(graph_test::graph());
    // A fatal assertion cannot be used in a function that returns a value, so a failed read is
    // noted and the test goes on with an empty list.
    EXPECT_TRUE(r);
    return r ? *r : std::vector<Json>{};
  }
};

TEST_F(SettleReleased, ASessionOfAnyCaseIsClosedAsReleased) {
  if (HasFatalFailure()) return;
  // This is kSess in capitals, so the row is found only because both sides are folded to lower
  // case.
  auto got = settle_released_do_row(paths::AgentsHome::from_env(), "N1", "0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9");
  ASSERT_TRUE(got) << got.error();
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  // The word comes from settle_released_do_row, which passes it to the production steps.
  EXPECT_EQ(after[0]["sessions"][0]["ended_by"], "reap-release");
  EXPECT_TRUE(stale_open_do_rows(after).empty());
}

TEST_F(SettleReleased, WhatIsNotThereOrNotWritableIsNotFillable) {
  if (HasFatalFailure()) return;
  const auto home = paths::AgentsHome::from_env();
  // N2 is not in the graph, and the session on the next line differs from kSess in its first
  // digit; both calls end before a close is tried.
  EXPECT_FALSE(settle_released_do_row(home, "N2", kSess)) << "another node";
  EXPECT_FALSE(settle_released_do_row(home, "N1", "1e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9")) << "another session";
  int closes = 0;
  std::vector<std::chrono::milliseconds> pauses;
  SettleSteps steps;
  // The comma expression counts the call and then gives the same error, so no attempt can succeed.
  steps.close = [&](const std::filesystem::path&, const StaleDoRow&, const std::optional<std::string>&)
      -> Result<bool, std::string> { return ++closes, Err(std::string("database is locked")); };
  steps.sleep = [&](std::chrono::milliseconds ms) { pauses.push_back(ms); };
  auto got = settle_released_do_row_with(home, "N1", kSess, steps);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "settle write refused: database is locked (after 5 attempts)");
  EXPECT_EQ(closes, 5);
  // Five closes leave four gaps, and the exact list also proves that no pause follows the last
  // refusal.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(250)));
  // The refusing step wrote nothing, so the seeded row is still listed as open.
  EXPECT_EQ(stale_open_do_rows(rows()).size(), 1u);
}

}  // namespace
}  // namespace jiv::gc_sweep::release_tests
