/*
 * Tests the layout code at two levels: the pure shape helpers run on hand-built trees, while
 * apply, graft, capture and persistence run against a live Core. The live tests go through
 * ApplyRig, whose wrappers send a request and run the loop until its callback has stored an
 * answer, so a test reads as straight-line code. Checks compare trees as JSON or as ordered leaf
 * lists, and pane counts show whether anything was spawned or closed. The persistence tests name
 * the squad before anything is stored, because named_row finds a record by that name.
 */
#include "mux/server/layout_apply.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/store/squad_store.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;
using layouts::SlotOutcome;

// ---- the pure helpers ----

tree::Node leaf(uint64_t p) { return tree::Node::leaf(p); }
// Takes the children by value so that each node can be moved into its Child. The weights go in as
// given and need not add up to 1.
tree::Node row(std::vector<std::pair<float, tree::Node>> kids, tree::Axis axis = tree::Axis::Horizontal) {
  std::vector<tree::Child> c;
  for (auto& [w, n] : kids) c.push_back(tree::Child{w, std::move(n)});
  return tree::Node::branch(axis, std::move(c));
}

// Sets no leaf flag: a default LayoutTreeSpec is already a leaf, which is why split has to clear
// it.
proto::LayoutTreeSpec slot(std::string name) {
  proto::LayoutTreeSpec t;
  t.slot = std::move(name);
  return t;
}
// Keeps the default axis and the raw weights, so tests can pass weights such as 2, 2, 4 and check
// who normalises them.
proto::LayoutTreeSpec split(std::vector<std::pair<float, proto::LayoutTreeSpec>> kids) {
  proto::LayoutTreeSpec t;
  t.leaf = false;
  for (auto& [w, k] : kids) t.children.push_back({w, std::move(k)});
  return t;
}

// The first three cases cover a fixed arity that is missed from below and from above, and a
// variadic one below its minimum. The last pins the leaf order of the grid: slots 0 and 1 form the
// first row, 2 and 3 the second.
TEST(LayoutShapes, TopologyArityAndShape) {
  struct Case {
    proto::TemplateName name;
    size_t count;
    std::string want;
  };
  const Case cases[] = {
      {proto::TemplateName::Grid2x2, 3, "template arity: want 4, got 3"},
      {proto::TemplateName::MainLeft, 1, "template arity: want 2+, got 1"},
      {proto::TemplateName::RowThirds, 4, "template arity: want 3, got 4"},
      {proto::TemplateName::Grid2x2, 4,
       R"({"Branch":{"axis":"Vertical","children":[[0.5,{"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":0}],[0.5,{"Leaf":1}]]}}],[0.5,{"Branch":{"axis":"Horizontal","children":[[0.5,{"Leaf":2}],[0.5,{"Leaf":3}]]}}]]}})"},
  };
  for (const Case& c : cases) {
    auto t = layouts::topology(c.name, c.count);
    // The tree's JSON and the error text share one expected string, so a case that succeeds or
    // fails against expectation shows up as a plain mismatch.
    EXPECT_EQ(t ? tree::to_json(*t) : t.error(), c.want);
  }
}

// Dropping b leaves 0.2 and 0.5, which add up to 0.7. Dropping two of the three leaves no split at
// all but the bare slot c, and dropping all three leaves no tree.
TEST(LayoutShapes, PruneKeepsWeightsAndCollapses) {
  const auto three = split({{0.2f, slot("a")}, {0.3f, slot("b")}, {0.5f, slot("c")}});
  auto one_done = layouts::prune_done_slots(three, {"b"});
  ASSERT_TRUE(one_done);
  ASSERT_EQ(one_done->children.size(), 2u);
  EXPECT_EQ(one_done->children[0].weight, 0.2f);
  EXPECT_EQ(one_done->children[1].weight, 0.5f) << "weights are not renormalised";
  EXPECT_EQ(layouts::prune_done_slots(three, {"a", "b"}), slot("c"));
  EXPECT_FALSE(layouts::prune_done_slots(three, {"a", "b", "c"}));
}

TEST(LayoutShapes, TreeHelpers) {
  // Pane 1 stands at two depths, so the checks below show that a replacement reaches every
  // occurrence and not just the first.
  const tree::Node t = row({{0.5f, leaf(1)}, {0.5f, row({{0.5f, leaf(2)}, {0.5f, leaf(1)}}, tree::Axis::Vertical)}});
  EXPECT_EQ(tree::to_json(layouts::substitute_leaves(t, {})), tree::to_json(t));
  EXPECT_EQ(tree::leaves(layouts::substitute_leaves(t, {{1, 7}})), (std::vector<uint64_t>{7, 2, 7}));
  tree::Node swapped = t;
  // The replacement runs one way: 1 becomes 9 and nothing becomes 1.
  layouts::subtree_swap(swapped, 1, 9);
  EXPECT_EQ(tree::leaves(swapped), (std::vector<uint64_t>{9, 2, 9}));
  EXPECT_EQ(tree::to_json(layouts::flat_row({5})), tree::to_json(leaf(5)));
  // Each share is 1/3 and EXPECT_EQ compares floats exactly, so adding the shares in order has to
  // round to 1 with nothing left over.
  const auto flat = layouts::flat_row({1, 2, 3});
  float sum = 0;
  for (const auto& c : flat.br().children) sum += c.weight;
  EXPECT_EQ(flat.br().children[0].weight, 1.0f / 3.0f);
  EXPECT_EQ(sum, 1.0f);
  // Uses the length of the name as the pane id, so "a" gives 1 and "bb" gives 2, and treats "x" as
  // a slot without a pane.
  auto resolve = [](const std::string& n) -> std::optional<uint64_t> {
    if (n == "x") return std::nullopt;
    return n.size();
  };
  EXPECT_FALSE(layouts::spec_to_node(split({{1.0f, slot("a")}}), resolve)) << "a split of one child";
  // One unresolved slot fails the whole tree; there is no partial result.
  EXPECT_FALSE(layouts::spec_to_node(split({{1.0f, slot("a")}, {1.0f, slot("x")}}), resolve));
  EXPECT_EQ(tree::leaves(*layouts::spec_to_node(split({{1.0f, slot("a")}, {1.0f, slot("bb")}}), resolve)),
            (std::vector<uint64_t>{1, 2}));
  // The weights add up to 8, so 2, 2 and 4 become 0.25, 0.25 and 0.5.
  const auto real = layouts::realize_spec_tree(split({{2.0f, slot("a")}, {2.0f, slot("b")}, {4.0f, slot("c")}}),
                                               {{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(real.br().children[0].weight, 0.25f);
  EXPECT_EQ(real.br().children[2].weight, 0.5f);
}

// Covers the kinds of pane a capture tells apart: plain panes, two panes of the same member, and a
// portal seat. Names have to stay unique within one capture, hence the "#2" on the second ses_a.
TEST(LayoutShapes, CaptureNamesBindsAndWeighs) {
  layouts::SlotCapture cap;
  cap.plain = {1, 2, 3};
  cap.member_names = {{4, "ses_a"}, {5, "ses_a"}};
  cap.cwds = {{4, "/r"}};
  proto::PortalSlot seat;
  seat.index = 7;
  seat.row = "row";
  cap.portals = {{6, seat}};
  (void)cap.node_to_spec(row({{0.25f, leaf(1)}, {0.75f, leaf(2)}}));
  // The call before this one is made for its side effect: it uses up p1 and p2 and fills the first
  // two slots. This one goes on from there, so pane 3 becomes p3 and pane 4 lands at index 3 of
  // the slots.
  const auto second = cap.node_to_spec(row({{0.0f, leaf(3)}, {0.0f, leaf(4)}, {0.0f, leaf(5)}, {0.0f, leaf(6)}}));
  std::vector<std::string> names;
  for (const auto& s : cap.slots) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"p1", "p2", "p3", "ses_a", "ses_a#2", "portal7"}));
  EXPECT_EQ(cap.slots[3].binding.kind, proto::LayoutBinding::Kind::jiv);
  EXPECT_EQ(cap.slots[3].binding.jiv, "ses_a");
  EXPECT_EQ(cap.slots[3].cwd, "/r");
  EXPECT_EQ(cap.slots[0].binding.kind, proto::LayoutBinding::Kind::shell);
  EXPECT_EQ(cap.slots[5].binding.kind, proto::LayoutBinding::Kind::shell) << "a seat is not bound to an agent";
  EXPECT_EQ(cap.slots[5].portal, seat);
  EXPECT_EQ(cap.slots[4].pane_id, 5u);
  EXPECT_EQ(cap.slot_of_pane.at(5), "ses_a#2");
  for (const auto& c : second.children) EXPECT_EQ(c.weight, 0.25f) << "all-zero weights become equal shares";
}

// ---- against a live Core ----

// A Core with a runtime and one sized client, whose loop runs until a condition holds.
struct ApplyRig : core_rig::AttachedCore {
  explicit ApplyRig(uint16_t rows = 40, uint16_t cols = 160) : AttachedCore(rows, cols) {}
  // Looks the tab up anew at each call. Ask again after an apply or a graft, since both can add or
  // remove tabs.
  const tree::Tab& tab(size_t i = 0) const { return squad().tabs[i]; }
  // Applies a spec to the active tab and waits for the answer.
  Result<std::vector<layouts::SlotResult>, PlacementRefusal> apply(proto::LayoutSpec spec, bool focus = false,
                                                                   proto::TabSel sel = {}) {
    std::optional<Result<std::vector<layouts::SlotResult>, PlacementRefusal>> got;
    core.apply_spec(squad().id, sel, std::move(spec), focus, [&](Core&, auto r) { got = std::move(r); });
    EXPECT_TRUE(until([&] { return got.has_value(); }));
    // Code 0 with "no answer" marks a wait that ended without a callback, which keeps it apart
    // from the codes the tests expect of a real refusal.
    return got ? std::move(*got) : Err(PlacementRefusal{0, "no answer"});
  }
  // Needs no tab selector, because the Core finds the tab through the anchor pane.
  Result<Core::Grafted, PlacementRefusal> graft(uint64_t anchor, proto::AnchoredLayoutSpec spec) {
    std::optional<Result<Core::Grafted, PlacementRefusal>> got;
    core.layout_graft(proto::PaneTarget{}, anchor, std::move(spec), [&](Core&, auto r) { got = std::move(r); });
    EXPECT_TRUE(until([&] { return got.has_value(); }));
    return got ? std::move(*got) : Err(PlacementRefusal{0, "no answer"});
  }
  // Opens a shell in a new last tab and waits for it.
  uint64_t new_tab() {
    // Empty means no answer yet and 0 means the Core refused, so the wait ends on a refusal too.
    // The caller gets 0 in both failing cases.
    std::optional<uint64_t> pane;
    core.tab_create(proto::PaneTarget{}, core.workspaces().active, std::nullopt,
                    [&](Core&, auto r) { pane = r ? *r : 0; });
    EXPECT_TRUE(until([&] { return pane.has_value(); }));
    return pane.value_or(0);
  }
  // Tells the Core an agent runs in the pane.
  void agent_in(uint64_t pane, std::string id) {
    mux_agents::RegistryAgent a;
    a.name = id;
    a.jiv_id = id;
    a.mux = agents_view::MuxBinding{"dev", pane};
    msg::AgentRows m;
    m.rows.push_back(a);
    core.apply_agent_rows(std::move(m));
  }
};

// An empty optional asks for a shell in that slot, and a string refers to an agent. The count is
// not checked here, so the arity tests can build specs that do not fit their template.
proto::LayoutSpec spec_of(proto::TemplateName name, std::vector<std::optional<std::string>> slots) {
  proto::LayoutSpec s;
  s.template_name = name;
  for (auto& b : slots) s.slots.push_back(proto::SlotBinding{std::move(b)});
  return s;
}

// Drops the pane ids, which a test cannot know in advance for freshly started shells.
std::vector<SlotOutcome> outcomes(const std::vector<layouts::SlotResult>& rs) {
  std::vector<SlotOutcome> out;
  for (const auto& r : rs) out.push_back(r.outcome);
  return out;
}

// The first apply starts from one plain pane and needs two, so exactly one shell is spawned. The
// second finds both panes already in place, and the tree has to come out identical, ids and
// weights included.
TEST(LayoutApply, ShellsReuseThePlainPaneThenSpawnAndAReapplyChangesNothing) {
  ApplyRig rig;
  const uint64_t first = rig.tab().focus;
  auto r = rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(outcomes(*r), (std::vector<SlotOutcome>{SlotOutcome::shell, SlotOutcome::shell}));
  EXPECT_EQ((*r)[0].pane_id, first) << "slot 0 takes the tab's plain pane";
  const auto leaves = tree::leaves(rig.tab().root);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(rig.core.pane_count(), 2u);
  EXPECT_EQ(rig.core.template_specs().at(rig.tab().id).slots.size(), 2u) << "the spec is remembered";
  const std::string before = tree::to_json(rig.tab().root);
  auto again = rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}));
  ASSERT_TRUE(again);
  EXPECT_EQ(tree::to_json(rig.tab().root), before);
  EXPECT_EQ(rig.core.pane_count(), 2u) << "nothing spawned, nothing closed";
}

// Four panes shrink to two slots, which leaves two panes over. What happens to each depends on
// whether an agent runs in it: four[2] is plain and closes, four[3] moves to a new tab.
TEST(LayoutApply, LeftoverPlainPanesCloseAndAgentPanesGetTabsOfTheirOwn) {
  ApplyRig rig;
  auto grid =
      rig.apply(spec_of(proto::TemplateName::Grid2x2, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(grid);
  const auto four = tree::leaves(rig.tab().root);
  ASSERT_EQ(four.size(), 4u);
  // The agent is reported between the two applies: the grid needs four plain shells, and the
  // second apply has to know that this pane may not be closed.
  rig.agent_in(four[3], "ses_agent");
  auto r = rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}));
  ASSERT_TRUE(r);
  EXPECT_EQ(tree::leaves(rig.tab().root), (std::vector<uint64_t>{four[0], four[1]}));
  EXPECT_FALSE(rig.core.panes().count(four[2])) << "the third plain pane is closed";
  ASSERT_EQ(rig.squad().tabs.size(), 2u);
  EXPECT_EQ(tree::leaves(rig.tab(1).root), (std::vector<uint64_t>{four[3]})) << "the agent keeps running, alone";
  EXPECT_FALSE(rig.tab(1).name);
}

// Covers three kinds of slot in one spec: a known agent, no binding, and a reference that matches
// nobody. The last one does not fail the apply; its slot is reported as unbound.
TEST(LayoutApply, BoundPanesMoveInAndAnUnknownReferenceStillGetsAPane) {
  ApplyRig rig;
  const uint64_t other = rig.new_tab();
  rig.agent_in(other, "ses_bound");
  ASSERT_EQ(rig.squad().tabs.size(), 2u);
  auto r = rig.apply(
      spec_of(proto::TemplateName::RowThirds, {std::string("ses_bound"), std::nullopt, std::string("nobody")}), true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(outcomes(*r), (std::vector<SlotOutcome>{SlotOutcome::reused, SlotOutcome::shell, SlotOutcome::unbound}));
  EXPECT_EQ((*r)[0].pane_id, other);
  EXPECT_EQ(rig.squad().tabs.size(), 1u) << "the bound pane's emptied tab is gone";
  EXPECT_EQ(tree::leaves(rig.tab().root).front(), other);
  EXPECT_EQ(rig.tab().focus, other) << "focus goes to the lowest slot";
}

// The codes keep the reasons apart: 10 for a wrong slot count, 11 for a tab that is too small, 4
// for a bad binding. Each case gets a new rig, so no case sees the state of another.
TEST(LayoutApply, RefusalsComeBeforeAnythingMoves) {
  struct Case {
    uint16_t rows;
    proto::LayoutSpec spec;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {40, spec_of(proto::TemplateName::Grid2x2, {std::nullopt, std::nullopt, std::nullopt}), 10,
       "template arity: want 4, got 3"},
      {1, spec_of(proto::TemplateName::Grid2x2, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}), 11,
       "template Grid2x2 does not fit: slots 0,1,2,3 fall below the minimum"},
      {40, spec_of(proto::TemplateName::MainLeft, {std::string("ses_x"), std::string("ses_x")}), 4,
       "two slots bind the same session (one session hosts one pane)"},
  };
  for (const Case& c : cases) {
    ApplyRig rig(c.rows, 160);
    // Makes ses_x a live session, so the third case binds one real pane twice and does not merely
    // repeat an unknown name.
    rig.agent_in(rig.tab().focus, "ses_x");
    const std::string before = tree::to_json(rig.tab().root);
    // Asks for a new tab on purpose. Had the Core made the tab before its checks, the refusal
    // would leave a second tab behind and the count below would show it.
    auto r = rig.apply(c.spec, false, proto::TabSel{proto::TabSel::Kind::New, 0, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(rig.squad().tabs.size(), 1u) << "no tab was made";
    EXPECT_EQ(tree::to_json(rig.tab().root), before);
    EXPECT_EQ(rig.core.pane_count(), 1u);
  }
}

// Reads the layout in three scopes. The second tab makes the tab query meaningful, since its
// answer must hold one of the two tabs only.
TEST(LayoutApply, SessionWorkspaceAndTabQueries) {
  ApplyRig rig;
  (void)rig.new_tab();
  rig.agent_in(rig.tab().focus, "ses_q");
  // Taken after the agent was reported, so it includes ses_q. Passing this snapshot to layout_get
  // is what asks for the occupants; a null pointer leaves them out.
  const Core::AgentRowsRead rows = rig.core.agent_rows();
  auto session = rig.core.layout_get(proto::LayoutScope{}, nullptr);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->size(), 1u);
  EXPECT_EQ(session->front().find("\"workers\""), std::string::npos) << "no occupants unless asked";
  proto::LayoutScope tab_scope;
  tab_scope.kind = proto::LayoutScope::Kind::Tab;
  // Tab indexes count from 1, so index 1 is the tab that rig.tab(0) returns.
  tab_scope.tab = proto::TabSel{proto::TabSel::Kind::Index, 1, {}};
  auto one = rig.core.layout_get(tab_scope, &rows);
  ASSERT_TRUE(one);
  const uint64_t pane = rig.tab().focus;
  // Pins the full text, including key order and the nulls for a missing name. The only pane is the
  // root leaf, so its rectangle is the whole 40 by 160 area.
  EXPECT_EQ(one->front(), "{\"squad_id\":" + std::to_string(rig.squad().id) +
                              ",\"squad_name\":null,\"tabs\":[{\"tab_id\":" + std::to_string(rig.tab().id) +
                              ",\"name\":null,\"focus\":" + std::to_string(pane) +
                              ",\"root\":{\"Leaf\":" + std::to_string(pane) + "},\"panes\":[[" + std::to_string(pane) +
                              ",{\"x\":0,\"y\":0,\"rows\":40,\"cols\":160}]],\"workers\":[{\"pane_id\":" +
                              std::to_string(pane) + ",\"jiv_id\":\"ses_q\"}]}]}");
  // The squad has two tabs, so index 9 matches none and has to be refused rather than clamped to
  // the last one.
  tab_scope.tab = proto::TabSel{proto::TabSel::Kind::Index, 9, {}};
  auto bad = rig.core.layout_get(tab_scope, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 4u);
  proto::LayoutScope ws;
  ws.kind = proto::LayoutScope::Kind::Squad;
  ws.squad.v = proto::PaneTarget::SquadId{999};
  EXPECT_FALSE(rig.core.layout_get(ws, nullptr));
}

// Builds the tree and the slot list from the same pairs, which keeps names and order in step. Each
// slot has weight 1, so three slots get a third each.
proto::AnchoredLayoutSpec anchored(std::vector<std::pair<std::string, proto::LayoutBinding>> slots) {
  proto::AnchoredLayoutSpec spec;
  std::vector<std::pair<float, proto::LayoutTreeSpec>> kids;
  for (auto& [name, b] : slots) {
    kids.push_back({1.0f, slot(name)});
    proto::LayoutSlot s;
    s.name = name;
    s.binding = b;
    spec.slots.push_back(s);
  }
  spec.tree = split(std::move(kids));
  return spec;
}
const proto::LayoutBinding kAnchor{proto::LayoutBinding::Kind::anchor, {}};
const proto::LayoutBinding kShell{proto::LayoutBinding::Kind::shell, {}};
proto::LayoutBinding jiv(std::string ref) { return {proto::LayoutBinding::Kind::jiv, std::move(ref)}; }

// The three bindings take different routes: the anchor keeps its place, the agent's pane leaves
// its own tab, and a shell is started. The results must follow the spec, and the tree must hold
// the panes in that same order.
TEST(LayoutGraft, AnchorStaysBoundPanesMoveInTheRestAreShells) {
  ApplyRig rig;
  const uint64_t anchor = rig.tab().focus;
  const uint64_t other = rig.new_tab();
  rig.agent_in(other, "ses_g");
  auto r = rig.graft(anchor, anchored({{"main", kAnchor}, {"side", jiv("ses_g")}, {"fresh", kShell}}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->results.size(), 3u);
  EXPECT_EQ(r->results[0].outcome, layouts::GraftOutcome::anchor);
  EXPECT_EQ(r->results[0].pane_id, anchor);
  EXPECT_EQ(r->results[1].pane_id, other);
  EXPECT_EQ(r->results[2].outcome, layouts::GraftOutcome::shell);
  EXPECT_EQ(r->tab_ordinal, 1u);
  // The shell's id is known only from the result, so this also proves that the reported pane is
  // the one in the tree.
  EXPECT_EQ(tree::leaves(rig.tab().root), (std::vector<uint64_t>{anchor, other, r->results[2].pane_id}));
  EXPECT_EQ(rig.squad().tabs.size(), 1u) << "the bound pane's tab emptied and closed";
}

// The cases fail at successive steps: validating the spec, resolving a binding, and the dry run
// for size. The last one has shell slots, so a pane count of 1 shows that the size check comes
// before any spawn.
TEST(LayoutGraft, RefusalsLeaveTheTabAsItWas) {
  struct Case {
    uint16_t cols;
    proto::AnchoredLayoutSpec spec;
    std::string text;
  };
  const Case cases[] = {
      {160, anchored({{"a", kShell}, {"b", kShell}}), "exactly one slot must bind Anchor, found 0"},
      {160, anchored({{"a", kAnchor}, {"b", jiv("ses_none")}}), "jiv binding \"b\" has no live pane"},
      {20, anchored({{"a", kAnchor}, {"b", kShell}, {"c", kShell}}),
       "graft cannot fit: a resulting pane would be below the minimum size"},
  };
  for (const Case& c : cases) {
    ApplyRig rig(40, c.cols);
    const uint64_t anchor = rig.tab().focus;
    auto r = rig.graft(anchor, c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 4u);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(rig.core.pane_count(), 1u) << "no shell was started";
    EXPECT_TRUE(rig.tab().root.is_leaf());
  }
  ApplyRig rig;
  // The spec is valid here, so it is the search for the anchor pane that refuses.
  auto gone = rig.graft(12345, anchored({{"a", kAnchor}, {"b", kShell}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "anchor pane 12345 no longer exists");
}

// Round trip: the captured slot names are mapped back to their panes and the tree is rebuilt from
// them. It has to match the live tree, which the capture may not change.
TEST(LayoutCapture, ACapturedTabAppliesBackToTheSameTree) {
  ApplyRig rig;
  auto grid = rig.apply(spec_of(proto::TemplateName::MainTop, {std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(grid);
  const std::string before = tree::to_json(rig.tab().root);
  auto stored = rig.core.stored_tab_trees(rig.squad().id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->first.size(), 1u);
  const auto& tab = stored->first.front();
  ASSERT_EQ(tab.slots.size(), 3u);
  // Realizing a tree takes pane ids by slot name, so every captured slot has to carry its pane.
  std::map<std::string, uint64_t> panes;
  for (const auto& s : tab.slots) {
    ASSERT_TRUE(s.pane_id);
    EXPECT_EQ(s.cwd, "/r");
    panes[s.name] = *s.pane_id;
  }
  // Both sides are normalized first, so that only a real difference in shape, panes or shares
  // counts.
  EXPECT_EQ(tree::to_json(tree::normalize(layouts::realize_spec_tree(tab.tree, panes))),
            tree::to_json(tree::normalize(rig.tab().root)));
  EXPECT_EQ(tree::to_json(rig.tab().root), before);
}

// ---- the workspace store ----

std::optional<squad_store::StoredSquad> named_row(const std::string& name) {
  for (const auto& s : squad_store::load().squads)
    if (s.name == name) return s;
  return std::nullopt;
}

// The names are set before the apply, because a template is stored under its tab's name.
TEST(SquadPersistence, AFlushStoresEachTabAsASlotTreeAndANamedTabItsTemplate) {
  ApplyRig rig;
  rig.core.workspaces().squads.front().name = "ws";
  rig.core.workspaces().squads.front().tabs.front().name = "main";
  auto r = rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}));
  ASSERT_TRUE(r);
  // The names above were set directly on the structs, past the Core, so the topology is marked
  // dirty by hand before the flush.
  rig.core.mark_topology_dirty();
  rig.core.flush_topology();
  const auto row = named_row("ws");
  ASSERT_TRUE(row);
  ASSERT_EQ(row->tab_specs.size(), 1u) << "the named tab's template";
  EXPECT_EQ(row->tab_specs.front().tab_name, "main");
  EXPECT_EQ(row->tab_specs.front().spec.slots.size(), 2u);
  ASSERT_EQ(row->tab_trees.size(), 1u);
  EXPECT_EQ(row->tab_trees.front().slots.size(), 2u);
  EXPECT_EQ(row->tab_trees.front().tab_name, "main");
  EXPECT_EQ(row->active_tab, 0u);
}

// The first flush stores one pane and gives this server its view of the record. The other writer
// then moves the record on, so the flush after the apply is stale and has to give way, even though
// the live tab now has two panes.
TEST(SquadPersistence, ARecordAnotherWriterMovedOnIsLeftAsItStored) {
  ApplyRig rig;
  rig.core.workspaces().squads.front().name = "ws";
  rig.core.mark_topology_dirty();
  rig.core.flush_topology();
  ASSERT_TRUE(named_row("ws"));
  // Another server writes the same workspace after this one did.
  auto theirs = squad_store::upsert_with_generations(nullptr, "ws", "", {"/elsewhere"}, {});
  ASSERT_TRUE(theirs) << theirs.error().text;
  auto r = rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}));
  ASSERT_TRUE(r);
  rig.core.flush_topology();
  const auto row = named_row("ws");
  ASSERT_TRUE(row);
  // The other writer changed the origins and kept the tab tree, so the two checks show separately
  // that neither part was overwritten.
  EXPECT_EQ(row->origins, std::vector<std::string>{"/elsewhere"}) << "the newer record stands";
  ASSERT_EQ(row->tab_trees.size(), 1u);
  EXPECT_EQ(row->tab_trees.front().slots.size(), 1u) << "the tab as first stored, not the applied one";
}

// There is no flush in this test: the store is read right after each call, so apply, rename and
// close each have to bring the stored template up to date themselves.
TEST(SquadPersistence, ATemplateFollowsItsTabsRenameAndGoesWithItsClose) {
  ApplyRig rig;
  rig.core.workspaces().squads.front().name = "ws";
  (void)rig.new_tab();
  const proto::TabSel second{proto::TabSel::Kind::Index, 2, {}};
  ASSERT_TRUE(rig.core.tab_rename(proto::PaneTarget{}, rig.core.workspaces().active, second, std::string("t1")));
  // Aims at the second tab by index. It needs its name t1 by now, as the stored template is looked
  // up by tab name.
  ASSERT_TRUE(rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt}), false, second));
  ASSERT_EQ(named_row("ws")->tab_specs.size(), 1u);
  ASSERT_TRUE(rig.core.tab_rename(proto::PaneTarget{}, rig.core.workspaces().active, second, std::string("t2")));
  ASSERT_EQ(named_row("ws")->tab_specs.size(), 1u);
  EXPECT_EQ(named_row("ws")->tab_specs.front().tab_name, "t2");
  ASSERT_TRUE(rig.core.tab_close(proto::PaneTarget{}, rig.core.workspaces().active, second, true, nullptr));
  EXPECT_TRUE(named_row("ws")->tab_specs.empty());
  // The copy in memory has to go as well, or a template would outlive its tab.
  EXPECT_TRUE(rig.core.template_specs().empty());
}

// Goes through a stale record and its recovery. While the live tab has two panes and the store
// one, a reload must not take over the newer generation, since the next flush would then overwrite
// the other writer's record. Only when both agree again may the writes go on.
TEST(SquadPersistence, AReloadTakesBackTheGenerationOfARecordThatStillSaysWhatIsLive) {
  ApplyRig rig;
  rig.core.workspaces().squads.front().name = "ws";
  rig.core.mark_topology_dirty();
  rig.core.flush_topology();
  // Another writer moves the record on without changing what it says of the tabs.
  ASSERT_TRUE(squad_store::set_tab_specs_with_generations(
      nullptr, "ws", {squad_store::StoredTabSpec{"other", spec_of(proto::TemplateName::RowThirds, {})}}));
  ASSERT_TRUE(rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt})));
  rig.core.flush_topology();
  EXPECT_EQ(named_row("ws")->tab_trees.front().slots.size(), 1u) << "stale: left as the other writer stored it";
  // The reload compares the stored record with the live tabs: they differ now, so nothing moves on.
  EXPECT_EQ(rig.core.reload_members_from_store().squads, 0u);
  rig.core.mark_topology_dirty();
  rig.core.flush_topology();
  EXPECT_EQ(named_row("ws")->tab_trees.front().slots.size(), 1u);
  // Once the live tab says what the store holds again, the reload re-reads its generation and writes go on.
  ASSERT_TRUE(rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt})));
  auto& tab = rig.core.workspaces().squads.front().tabs.front();
  // Cuts the live tab back to one leaf, the same shape as the single stored slot. The focus has to
  // move along, as it may have been on the pane that was removed.
  const uint64_t keep = tree::leaves(tab.root).front();
  tab.root = tree::Node::leaf(keep);
  tab.focus = keep;
  (void)rig.core.reload_members_from_store();
  // Makes the live tab differ from the store again, so that the flush has something new to write
  // and its success can be seen.
  ASSERT_TRUE(rig.apply(spec_of(proto::TemplateName::MainLeft, {std::nullopt, std::nullopt})));
  rig.core.flush_topology();
  EXPECT_EQ(named_row("ws")->tab_trees.front().slots.size(), 2u) << "written again from the fresh baseline";
}

}  // namespace
}  // namespace jiv::mux_server
