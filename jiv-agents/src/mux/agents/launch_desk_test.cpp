/*
 * Checks the launch bookkeeping, the claiming of agent names, the refusal texts for bad requests
 * and the choice of portal placement. The desk tests follow one key through starting, settling and
 * eviction, so their steps depend on the order they are written in. The validation cases instead
 * each build a fresh valid request, spoil it and compare the exact refusal.
 */
#include "mux/agents/launch_desk.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_agents::agent_launch {
namespace {

using proto::LaunchState;

proto::AgentLaunchUpdate upd(uint64_t id, LaunchState s) { return {id, std::move(s)}; }

TEST(LaunchDesk, InFlightThenSettledThenForgotten) {
  LaunchDesk d;
  EXPECT_FALSE(d.in_flight_or_done(1, 1));
  d.mark_started(1, 1, ComposerPlacement{"new", "up", 3});
  // Taking the placement further down does not end the launch; only settle does.
  EXPECT_EQ(d.in_flight_or_done(1, 1), LaunchState::starting());
  EXPECT_FALSE(d.in_flight_or_done(2, 1)) << "another connection's id is its own";
  EXPECT_EQ(d.take_placement(1, 1), (ComposerPlacement{"new", "up", 3}));
  EXPECT_FALSE(d.take_placement(1, 1));
  d.settle(1, 1, upd(1, LaunchState::launched("w1")));
  EXPECT_EQ(d.in_flight_or_done(1, 1), LaunchState::launched("w1"));
  EXPECT_FALSE(d.in_flight(1, 1));
  // The second settle must replace the entry, not add one, which is why the count stays at 1.
  d.settle(1, 1, upd(1, LaunchState::unknown("again")));
  EXPECT_EQ(d.remembered(), 1u);
  EXPECT_EQ(d.in_flight_or_done(1, 1), LaunchState::unknown("again")) << "a second settle keeps the second outcome";
  // These are ids 100 to 163 from client 7. Together with (1, 1) that makes 65 settled launches,
  // so the last of them pushes (1, 1) out and 100 becomes the oldest one kept.
  for (uint64_t id = 100; id < 100 + LaunchDesk::kRemembered; ++id) d.settle(7, id, upd(id, LaunchState::refused("r")));
  EXPECT_EQ(d.remembered(), LaunchDesk::kRemembered);
  EXPECT_FALSE(d.in_flight_or_done(1, 1)) << "64 later settles forget the first";
  EXPECT_TRUE(d.in_flight_or_done(7, 100));
}

TEST(LaunchDesk, APlacementGivenAgainReplacesTheFirst) {
  LaunchDesk d;
  d.mark_started(1, 2, ComposerPlacement{"a", {}, {}});
  d.mark_started(1, 2, ComposerPlacement{"b", {}, {}});
  // Marking again without a placement leaves the stored "b" in place rather than clearing it.
  d.mark_started(1, 2, std::nullopt);
  EXPECT_EQ(d.take_placement(1, 2), (ComposerPlacement{"b", {}, {}}));
}

TEST(LaunchedNames, ClaimsOnlyASingleUnclaimedCandidate) {
  LaunchedNames n;
  n.add("w1");
  // "w1" is already known, so "w2" is the only one left, and this call also claims it.
  EXPECT_EQ(n.claim_single({"w1", "w2"}), "w2");
  EXPECT_FALSE(n.claim_single({"w2"})) << "claimed once";
  // Two unclaimed names are ambiguous, so neither is chosen.
  EXPECT_FALSE(n.claim_single({"a", "b"}));
  EXPECT_FALSE(n.claim_single({}));
  EXPECT_EQ(n.claim_single({"c", "c"}), "c");
}

TEST(ValidateLaunchRequest, RefusalsInOrder) {
  // The path must be absolute and exist on disk, or the valid cases would be refused for their
  // directory.
  const std::string dir = testing::tree().string();
  // Every case starts from this valid request, so a refusal can only come from its own edit.
  auto ok = [&] {
    proto::AgentLaunchRequest r;
    r.cwd = dir;
    r.harness = "codex";
    r.substrate = "pane";
    return r;
  };
  std::string three_byte_400;
  // Each character takes three bytes, so this is 400 characters in 1200 bytes. Its acceptance
  // shows that the message limit counts characters, not bytes.
  for (int i = 0; i < 400; ++i) three_byte_400 += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::function<void(proto::AgentLaunchRequest&)> edit;
    // No value means the request must pass. Where an edit breaks two rules, the text expected here
    // fixes which rule is judged first.
    std::optional<std::string> refusal;
  } cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"empty substrate", [](auto& r) { r.substrate = ""; }, std::nullopt},
      {"route with model, harness blank too",
       [](auto& r) {
         r.route = "x";
         r.model = "m";
         // The blank harness would be refused by itself, but the clash between route and model has
         // to be reported first.
         r.harness = " ";
       },
       "a route pin owns the model; send route, model, or provider, never a route beside either"},
      {"provider without model", [](auto& r) { r.provider = "p"; }, "a provider pin requires a model"},
      {"provider omitting harness",
       [](auto& r) {
         r.provider = "p";
         r.model = "m";
         // The model is set, so the rule that a provider needs one is met and the omitted harness
         // is what gets refused.
         r.model_names_harness = true;
       },
       "a provider pin cannot omit the selected harness"},
      {"blank harness", [](auto& r) { r.harness = " "; }, "no harness selected"},
      {"tmux", [](auto& r) { r.substrate = "tmux"; }, "unsupported substrate \"tmux\""},
      {"Pane", [](auto& r) { r.substrate = "Pane"; }, "unsupported substrate \"Pane\""},
      {"Up", [](auto& r) { r.split = "Up"; }, "unsupported split direction \"Up\""},
      {"relative", [](auto& r) { r.cwd = "rel"; }, "project path \"rel\" is not absolute"},
      {"missing dir", [&](auto& r) { r.cwd = dir + "/nope"; }, "project path \"" + dir + "/nope\" does not exist"},
      {"node -x", [](auto& r) { r.node = "-x"; }, "invalid node id \"-x\""},
      {"branch with space", [](auto& r) { r.branch = "a b"; }, "invalid branch \"a b\""},
      {"empty branch", [](auto& r) { r.branch = ""; }, "invalid branch \"\""},
      {"branch with slash", [](auto& r) { r.branch = "feat/x"; }, std::nullopt},
      {"400 chars", [](auto& r) { r.message = std::string(400, 'a'); }, std::nullopt},
      {"400 three-byte chars", [&](auto& r) { r.message = three_byte_400; }, std::nullopt},
      {"401 chars", [](auto& r) { r.message = std::string(401, 'a'); }, "message too long (max 400 chars)"},
      {"chip flag", [](auto& r) { r.extra_flags = {"--model=x"}; }, "--model is controlled by a composer chip"},
      {"65 flags before the pins",
       [](auto& r) {
         r.extra_flags = std::vector<std::string>(65, "x");
         // A provider without a model is a fault too, yet the flag count is checked before the
         // pins and names the refusal.
         r.provider = "p";
       },
       "extra launch flags exceed 64 argv values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ok();
    c.edit(r);
    EXPECT_EQ(validate_launch_request(r), c.refusal);
  }
}

TEST(PlacementOf, NoneForPaneLaunches) {
  proto::AgentLaunchRequest r;
  r.substrate = "pane";
  // The placement is set on purpose, to show that a pane launch ignores it.
  r.placement = "new";
  EXPECT_FALSE(placement_of(r));
  // Only the exact text "pane" suppresses the placement; an empty substrate gets one.
  r.substrate = "";
  EXPECT_EQ(placement_of(r), (ComposerPlacement{"new", {}, {}}));
  r.substrate = "thread";
  r.placement.reset();
  EXPECT_EQ(placement_of(r), ComposerPlacement{}) << "a headless launch gets a placement even with nothing asked";
}

}  // namespace
}  // namespace jiv::mux_agents::agent_launch
