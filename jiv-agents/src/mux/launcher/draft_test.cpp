/*
 * Checks how launcher drafts change and what launch request they become. Each test builds its
 * state in memory: the helpers make a catalog slot and a launcher with one chosen harness, one
 * draft call runs, and the fields are compared. Many tests also compare the draft's revision,
 * which starts at 1, so a missing or an extra bump fails them. The last test goes one step further
 * and encodes a request into a wire frame.
 */
#include "mux/launcher/draft.h"

#include <gtest/gtest.h>

#include "mux/launcher/submit.h"
#include "mux/wire/messages.h"

namespace jiv::client::agent_launcher {
namespace {

// Wraps the facts in a ready outcome, so the calls under test see a loaded catalog rather than a
// pending or failed one.
CatalogSlot slot_with(std::vector<HarnessChoice> harnesses, std::vector<ProjectFacts> projects = {}) {
  CatalogSlot s;
  s.set(CatalogOutcome{CatalogReady{std::move(harnesses), std::move(projects), std::nullopt}, {}});
  return s;
}

// Leaving out the efforts gives a harness without an effort list, which is not the same as an
// empty list.
HarnessChoice harness(std::string name, std::optional<std::vector<std::string>> efforts = std::nullopt) {
  HarnessChoice h;
  h.name = std::move(name);
  h.efforts = std::move(efforts);
  h.installed = true;
  return h;
}

// With a single name in the list, the chosen harness is that name.
Launcher launcher_for(std::string harness_name) {
  Launcher l;
  l.draft.harnesses = {std::move(harness_name)};
  return l;
}

// Four steps each bump the revision once: the force pill, the name pill, its value and the verbose
// pill take it from 1 to 5. Setting pill_input directly does not count.
TEST(Draft, PillArgvSkipsForceAndKeepsValues) {
  Launcher l;
  add_pill(l, "--force", false);
  add_pill(l, "--name", true);
  l.draft.pill_input = "x";
  finalize_pill_value(l);
  add_pill(l, "--verbose", false);
  EXPECT_EQ(pill_argv(l.draft.pills), (std::vector<std::string>{"--name", "x", "--verbose"}));
  EXPECT_EQ(l.draft.revision(), 5u);
}

// The flag goes through pending_flag instead of becoming a pill, so the pill list stays empty
// throughout. Cursor 11 is the end of "fix --model", where the word is cut and "fix " remains.
// Setting the model by hand must drop the earlier pick and route, or the draft would hold two
// answers to one question.
TEST(Draft, TypedModelFlagSetsTheModelAndClearsPickAndRoute) {
  Launcher l;
  l.draft.text.prompt = "fix --model";
  l.draft.text.cursor = 11;
  l.draft.picked_model = "p";
  l.draft.route = "r";
  commit_verbatim_pill(l);
  EXPECT_EQ(l.draft.prompt(), "fix ");
  EXPECT_TRUE(l.draft.pills.empty());
  EXPECT_EQ(l.pending_flag, std::optional<std::string>("--model"));
  l.draft.pill_input = "sonnet";
  finalize_pill_value(l);
  EXPECT_EQ(l.draft.model, "sonnet");
  EXPECT_FALSE(l.draft.picked_model);
  EXPECT_EQ(l.draft.route, "");
  EXPECT_FALSE(l.pending_flag);
  EXPECT_FALSE(l.draft.pill_value_pending);
}

// A bare "--", a trailing space, a single dash and an empty prompt all leave the prompt, the pills
// and the revision as they were.
TEST(Draft, VerbatimPillNeedsMoreThanTwoDashes) {
  for (const char* prompt : {"fix --", "fix ", "fix -v", ""}) {
    Launcher l;
    l.draft.text.prompt = prompt;
    commit_verbatim_pill(l);
    EXPECT_EQ(l.draft.prompt(), prompt);
    EXPECT_TRUE(l.draft.pills.empty());
    EXPECT_EQ(l.draft.revision(), 1u);
  }
}

// Ending entry with nothing typed keeps the pill but without a value, and it must not bump the
// revision.
TEST(Draft, EmptyValueOnlyEndsEntry) {
  Launcher l;
  add_pill(l, "--name", true);
  const auto rev = l.draft.revision();
  finalize_pill_value(l);
  EXPECT_FALSE(l.draft.pill_value_pending);
  EXPECT_FALSE(l.draft.pills.back().value);
  EXPECT_EQ(l.draft.revision(), rev);
}

// The space before "<" is what marks a value, so "--a<b>" stays whole and takes none.
TEST(Draft, SplitFlagEntry) {
  EXPECT_EQ(split_flag_entry("--name <name>"), std::make_pair(std::string("--name"), true));
  EXPECT_EQ(split_flag_entry("--verbose"), std::make_pair(std::string("--verbose"), false));
  EXPECT_EQ(split_flag_entry("--a<b>"), std::make_pair(std::string("--a<b>"), false));
}

// The ring is "", "low", "high", where the empty string stands for the harness default. From "low"
// at index 1, a step of 4 gives 5, and 5 modulo 3 is 2, so "high". An effort not in the ring
// counts as the default, so "bogus" steps to "low".
TEST(Draft, EffortCyclesThroughTheHarnessDefault) {
  auto slot = slot_with({harness("claude", std::vector<std::string>{"low", "high"})});
  struct Case {
    std::string from;
    int32_t step;
    std::string to;
  } cases[] = {{"high", 1, ""}, {"", -1, "high"}, {"", 1, "low"}, {"bogus", 1, "low"}, {"low", 4, "high"}};
  for (const auto& c : cases) {
    auto l = launcher_for("claude");
    l.draft.effort = c.from;
    cycle_effort(l, c.step, slot);
    EXPECT_EQ(l.draft.effort, c.to) << c.from << " " << c.step;
    EXPECT_EQ(l.draft.revision(), 2u);
  }
  // Without an effort list there is nothing to step through, so not even the revision moves.
  auto none = launcher_for("claude");
  cycle_effort(none, 1, slot_with({harness("claude")}));
  EXPECT_EQ(none.draft.revision(), 1u);
}

// An unset box flips away from what the policy would do: with "auto" facts it becomes Off, and
// without facts it becomes On. A "never" policy keeps the box and the revision, even when the box
// is already On.
TEST(Draft, WorktreeToggle) {
  const ProjectFacts never{{true, "never"}, "/p", {}, {}};
  const ProjectFacts readable{{true, "auto"}, "/p", {}, {}};
  struct Case {
    std::vector<ProjectFacts> facts;
    Box from, to;
    uint64_t revision;
  } cases[] = {
      {{never}, Box::Unset, Box::Unset, 1}, {{never}, Box::On, Box::On, 1}, {{}, Box::Unset, Box::On, 2},
      {{readable}, Box::Unset, Box::Off, 2}, {{readable}, Box::Off, Box::On, 2},
  };
  for (const auto& c : cases) {
    auto l = launcher_for("claude");
    l.draft.projects = {"/p"};
    l.draft.worktree = c.from;
    toggle_worktree(l, slot_with({harness("claude")}, c.facts));
    EXPECT_EQ(l.draft.worktree, c.to);
    EXPECT_EQ(l.draft.revision(), c.revision);
  }
}

// Seats 0, 1 and 3 are held, so 2 is the lowest gap; rows without a seat are passed over.
TEST(Draft, FreePortal) {
  EXPECT_EQ(next_free_portal({}), 0);
  EXPECT_EQ(next_free_portal({0, std::nullopt, 1, 3}), 2);
  std::vector<std::optional<uint8_t>> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(next_free_portal(all), 0);
}

// For claude a route replaces the model in the request, and without a route the trimmed model is
// sent. The other two harnesses never send the route, even when the model is empty.
TEST(Draft, RequestModelRouteAndPlacement) {
  struct Case {
    std::string harness, model, route;
    std::optional<std::string> sent_model, sent_route;
  } cases[] = {
      {"codex", "m", "r", "m", std::nullopt},
      {"claude", "m", "r", std::nullopt, "r"},
      {"claude", " m ", "", "m", std::nullopt},
      {"opencode", "", "r", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    LaunchDraft d;
    d.harnesses = {c.harness};
    d.model = c.model;
    d.route = c.route;
    auto r = request_of(d, 4);
    EXPECT_EQ(r.model, c.sent_model) << c.harness;
    EXPECT_EQ(r.route, c.sent_route) << c.harness;
    EXPECT_EQ(r.request_id, 4u);
  }
  LaunchDraft d;
  d.placement = Placement::ThreadNewTab;
  d.portal = 7;
  auto tab = request_of(d, 1);
  EXPECT_EQ(tab.substrate, "thread");
  EXPECT_EQ(tab.placement, std::optional<std::string>("new"));
  EXPECT_EQ(tab.portal, std::optional<uint8_t>(7));
  EXPECT_FALSE(tab.split);
  // The draft still holds seat 7 here; the plain thread placement must keep it out of the request.
  d.placement = Placement::Thread;
  auto plain = request_of(d, 1);
  EXPECT_EQ(plain.substrate, "");
  EXPECT_FALSE(plain.placement || plain.portal || plain.split);
  EXPECT_EQ(plain.cwd, "");
  EXPECT_EQ(plain.harness, "");
}

// The stored node alone is not enough: the prompt must still name it. A colon after the name is
// accepted, while a prompt edited to N8 drops N7 from the request.
TEST(Draft, NodeSentOnlyWhileThePromptNamesIt) {
  LaunchDraft d;
  d.node = "N7";
  d.text.prompt = "/jiv:target N7: go";
  EXPECT_EQ(request_of(d, 1).node, std::optional<std::string>("N7"));
  d.text.prompt = "/jiv:target N8 go";
  EXPECT_FALSE(request_of(d, 1).node);
}

// The catalog offers only the model "opus" and the effort "low", so the model, provider and effort
// pins go and the revision rises from 1 to 4.
TEST(Draft, UnofferedPinsAreCleared) {
  auto h = harness("claude", std::vector<std::string>{"low"});
  h.permission_modes = std::vector<std::string>{};
  h.models.push_back(model_catalog::plain_choice("opus"));
  auto slot = slot_with({h});
  LaunchDraft d;
  d.harnesses = {"claude"};
  d.picked_model = "gone";
  d.model = "gone";
  d.route = "r";
  d.provider = "acme";
  d.effort = "max";
  d.permission_mode = "plan";
  clear_unoffered_pins(d, slot);
  EXPECT_FALSE(d.picked_model);
  EXPECT_EQ(d.model, "");
  EXPECT_EQ(d.provider, "");
  EXPECT_EQ(d.effort, "");
  EXPECT_EQ(d.permission_mode, "plan");  // an empty list leaves the mode alone
  EXPECT_EQ(d.revision(), 4u);
}

// Groups follow first appearance, not adjacency: m0 and m2 share "p" although m1 stands between
// them, and m1, which has no provider, lands under the fallback "f".
TEST(Draft, GroupByProvider) {
  std::vector<ModelChoice> cs;
  for (std::optional<std::string> p : {std::optional<std::string>("p"), std::optional<std::string>(), std::optional<std::string>("p")}) {
    auto c = model_catalog::plain_choice("m" + std::to_string(cs.size()));
    c.provider = p;
    cs.push_back(c);
  }
  auto groups = group_by_provider(cs, "f");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "p");
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[0].second[1].id, "m2");
  EXPECT_EQ(groups[1].first, "f");
}

// Compares the exact text, so a renamed, reordered or omitted key fails. Unset optionals must
// appear as null rather than vanish.
TEST(Draft, TheWireCarriesTheRequestKeysInOrder) {
  LaunchDraft d;
  d.harnesses = {"claude"};
  d.projects = {"/w"};
  d.text.prompt = "fix it";
  auto r = request_of(d, 1);
  auto frame = proto::encode_msg(proto::ClientMsg{proto::ClientVariant::AgentLaunch, {proto::Value(proto::Record(r))}});
  ASSERT_TRUE(frame);
  // The JSON begins after the first four bytes of the frame.
  EXPECT_EQ(frame->substr(4),
            R"({"AgentLaunch":{"request_id":1,"revision":1,"cwd":"/w","harness":"claude","substrate":"","model":null,)"
            R"("provider":null,"route":null,"model_names_harness":false,"effort":null,"permission_mode":null,)"
            R"("placement":null,"portal":null,"split":null,"node":null,"message":"fix it","extra_flags":[],)"
            R"("worktree":false,"branch":null,"force":false}})");
}

}  // namespace
}  // namespace jiv::client::agent_launcher
