/*
 * Feeds raw terminal reads to selector_keys and checks its outward effects. A test puts a row
 * index in view.selection, passes one read, then compares the returned Routed, the selection left
 * behind, the overlays and side state, the command bodies gathered in sent, and the notice. View
 * state lives on between reads on one fixture, so the split arrow, the lone escape and the toggles
 * depend on the order of calls. Prompts the selector opens are answered through
 * overlay_keys::confirm_keys on the same view and io.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mux/input/lifecycle.h"
#include "mux/input/modal_keys.h"
#include "mux/input/selector_keys.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/view_modals.h"

namespace jiv::client::selector_keys_tests {
namespace {

using testing::MenuFixture;
using Strings = std::vector<std::string>;
using overlay_keys::Routed;

// The fixture's rows: 0 workspace w, 1 alpha (pane 1), 2 beta (paneless, attachable), 3 new workspace.
constexpr size_t kW = 0, kAlpha = 1, kBeta = 2, kNew = 3;

// Bodies are compared as whole strings, so the field order and the written-out nulls count. The id
// is beta's attach id, att-b, not its name.
constexpr const char* kAttachBeta =
    R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})";

// Checks the agent and new-workspace indices the other tests select by. The size is asserted first
// so that a shorter list stops the test before rows is indexed past its end.
TEST(SelectorKeys, RowsOfTheFixture) {
  MenuFixture f;
  const auto rows = f.view.display_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[kAlpha].agent->name, "alpha");
  EXPECT_EQ(rows[kBeta].agent->name, "beta");
  EXPECT_EQ(rows[kNew].kind, DisplayRow::Kind::NewWorkspace);
}

// The same j moves the selection once a row is selected, so the refusal here comes from the empty
// selection alone, and nothing may be sent on the way.
TEST(SelectorKeys, NotTakenWithoutASelection) {
  MenuFixture f;
  EXPECT_EQ(selector_keys(f.view, f.io, "j"), Routed::not_taken());
  EXPECT_TRUE(f.sent.empty());
}

// One read against a fresh fixture. Empty sent and notice are expectations too: the case fails if
// a command goes out or a notice shows up. A selection of nullopt means that the read closed the
// selector.
struct Case {
  const char* name;
  size_t from;
  std::string bytes;
  std::optional<size_t> selection;  ///< afterwards
  Strings sent;
  std::string notice;
};

TEST(SelectorKeys, KeysOnRows) {
  // The two cases with j, right arrow, k pin down the order inside a read. From row 0 the arrow
  // acts on the workspace first, then j goes to 1 and k back to 0; taken in byte order, the arrow
  // would have hit alpha. From row 1 the arrow focuses alpha's pane and closes the selector, so j
  // and k are dropped; in byte order it would have acted on beta. "jjk" from row 1 goes 2, 3, 2.
  const std::vector<Case> cases = {
      {"j then k", kAlpha, "jjk", kBeta, {}, ""},
      {"arrows fold to letters", kW, "\x1b[B\x1b[B", kBeta, {}, ""},
      {"the right arrow acts before j and k: a workspace row folds its idle rows", kW, "j\x1b[Ck", kW, {}, ""},
      {"the right arrow acts before j: an agent row runs its action", kAlpha, "j\x1b[Ck", std::nullopt,
       {R"({"Command":{"FocusPane":1}})"}, ""},
      {"Enter on a paneless agent attaches it and closes", kBeta, "\r", std::nullopt, {kAttachBeta}, ""},
      {"l on an agent is Enter", kBeta, "l", std::nullopt, {kAttachBeta}, ""},
      {"q closes", kAlpha, "q", std::nullopt, {}, ""},
      {"keys after the one that closed are dropped", kAlpha, "qj", std::nullopt, {}, ""},
      {"x on a pane-hosted row", kAlpha, "x", kAlpha, {}, "no action for this row"},
      {"x on the new-workspace row", kNew, "x", kNew, {}, "no action for this row"},
      {"pin on a workspace row", kW, ".", kW, {}, "pin works on an agent row"},
      {"Tab on a workspace row", kW, "\t", kW, {}, "not attachable"},
      {"Space on the new-workspace row", kNew, " ", kNew, {}, "only an agent or workspace row can be peeked"},
      {"detach a paneless row", kBeta, "d", kBeta, {}, "only a live pane-hosted worker can detach"},
      {"detach a pane-hosted row", kAlpha, "d", kAlpha, {R"({"Command":{"DetachPane":{"pane":1}}})"}, ""},
      {"reorder an agent row", kAlpha, "J", kAlpha, {}, "only a workspace row can be reordered"},
      {"reorder the workspace", kW, "J", kW, {R"({"Command":{"MoveSquad":{"squad":1,"delta":1}}})"}, ""},
      {"reap on a workspace row", kW, "X", kW, {}, "reap works on an agent row"},
      {"tab move with no other workspace", kW, "m", kW, {}, "no other workspace to move this tab to"},
      {"placement of a pane-hosted row", kAlpha, "p", kAlpha, {}, "placement requires an attachable agent"},
      {"recruit with nothing attachable", kW, "R", kW, {}, "only a live attachable agent can be recruited"},
      {"the right arrow on the new-workspace row", kNew, "\x1b[C", kNew, {}, "only a workspace row has a caret"},
      {"shifted arrows never reach the letters", kW, "\x1b[1;2B\x1b[1;2A", kW, {}, "shift+arrow reorders an agent row"},
      {"shift+down moves an agent row under the manual sort", kAlpha, "\x1b[1;2B", kBeta, {},
       "sorted manually; shift+up/down reorders"},
      {"an unknown byte is ignored", kAlpha, "Z", kAlpha, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so a selection, notice or sent body cannot leak into the next one.
    MenuFixture f;
    f.view.selection = c.from;
    // Holds for refused and unknown keys as well: a refusal is told through the notice, not
    // through the result, and an ignored byte still counts as taken.
    EXPECT_EQ(selector_keys(f.view, f.io, c.bytes), Routed::taken());
    EXPECT_EQ(f.view.selection, c.selection);
    EXPECT_EQ(f.sent, c.sent);
    EXPECT_EQ(f.notice(), c.notice);
  }
}

// A right arrow that arrives whole toggles whether the workspace's idle rows show, while l and h
// set the section itself to expanded or collapsed. The two states are kept apart, and the test
// watches both.
TEST(SelectorKeys, RightArrowFoldsTheWorkspaceIdleRows) {
  MenuFixture f;
  f.view.selection = kW;
  // Has to equal the key the view uses for the fixture's workspace: the section kind with this
  // path, not the row index or the squad id.
  const SectionKey key{SectionKey::Kind::Squad, "/work/proj"};
  ASSERT_EQ(selector_keys(f.view, f.io, "\x1b[C"), Routed::taken());
  EXPECT_TRUE(f.view.sections_showing_idle.contains(key));
  ASSERT_EQ(selector_keys(f.view, f.io, "\x1b[C"), Routed::taken());
  EXPECT_FALSE(f.view.sections_showing_idle.contains(key));
  // A right arrow split over two reads reaches the fold as l: on a workspace row it expands.
  f.view.section_views[key] = SectionView::Collapsed;
  // This read ends inside the sequence, so its two bytes must be held in state that outlives the
  // call until the C arrives.
  ASSERT_EQ(selector_keys(f.view, f.io, "\x1b["), Routed::taken());
  ASSERT_EQ(selector_keys(f.view, f.io, "C"), Routed::taken());
  EXPECT_EQ(f.view.section_view(key), SectionView::Expanded);
  // Still absent, which shows that the joined arrow did not also run the idle-row toggle.
  EXPECT_FALSE(f.view.sections_showing_idle.contains(key));
  ASSERT_EQ(selector_keys(f.view, f.io, "h"), Routed::taken());
  EXPECT_EQ(f.view.section_view(key), SectionView::Collapsed);
}

// An escape byte may be the start of an arrow, so the first read only holds it and the selection
// stays. The empty read says that nothing followed, and only then does it count as the Escape key.
TEST(SelectorKeys, LoneEscapeClosesOnTheFlush) {
  MenuFixture f;
  f.view.selection = kAlpha;
  ASSERT_EQ(selector_keys(f.view, f.io, "\x1b"), Routed::taken());
  EXPECT_EQ(f.view.selection, kAlpha);
  ASSERT_EQ(selector_keys(f.view, f.io, ""), Routed::taken());
  EXPECT_EQ(f.view.selection, std::nullopt);
}

TEST(SelectorKeys, PinTogglesAndIsStored) {
  MenuFixture f;
  f.view.selection = kAlpha;
  // Opens the file again on each call, so each check sees what is on disk at that moment. There is
  // no waiting: the pin has to be written by the time selector_keys returns. The searches below
  // include line breaks and indentation, so they depend on the JSON layout too.
  auto stored = [] {
    std::ifstream in(jiv::testing::tree() / "view" / "mux-view.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_EQ(selector_keys(f.view, f.io, "."), Routed::taken());
  EXPECT_EQ(f.notice(), "pinned alpha");
  EXPECT_EQ(f.view.pins, Strings{"alpha"});
  EXPECT_NE(stored().find("\"pinned\": [\n    \"alpha\"\n  ]"), std::string::npos) << stored();
  ASSERT_EQ(selector_keys(f.view, f.io, "."), Routed::taken());
  EXPECT_EQ(f.notice(), "unpinned alpha");
  EXPECT_TRUE(f.view.pins.empty());
  EXPECT_NE(stored().find("\"pinned\": []"), std::string::npos) << stored();
}

// Marks are held by attach id, and a second Tab takes the mark off. R with nothing marked marks
// the selected row itself, which is why att-b is back in the set after it was emptied.
TEST(SelectorKeys, MarksForTheRecruitPicker) {
  MenuFixture f;
  f.view.selection = kBeta;
  ASSERT_EQ(selector_keys(f.view, f.io, "\t"), Routed::taken());
  EXPECT_EQ(f.view.side.marked, std::set<std::string>{"att-b"});
  ASSERT_EQ(selector_keys(f.view, f.io, "\t"), Routed::taken());
  EXPECT_TRUE(f.view.side.marked.empty());
  ASSERT_EQ(selector_keys(f.view, f.io, "R"), Routed::taken());
  EXPECT_EQ(f.view.side.marked, std::set<std::string>{"att-b"});
  EXPECT_TRUE(f.view.overlays.recruit_input.has_value());
}

// The selection is a row index, which does not follow a workspace that changes place, so K also
// records the squad id, here 1. The next key, j, drops that record. The move is sent even though
// the fixture has just one workspace.
TEST(SelectorKeys, ReorderKeepsTheWorkspaceUntilAnotherKey) {
  MenuFixture f;
  f.view.selection = kW;
  ASSERT_EQ(selector_keys(f.view, f.io, "K"), Routed::taken());
  EXPECT_EQ(f.view.side.squad_reanchor, 1u);
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"MoveSquad":{"squad":1,"delta":-1}}})"});
  ASSERT_EQ(selector_keys(f.view, f.io, "j"), Routed::taken());
  EXPECT_EQ(f.view.side.squad_reanchor, std::nullopt);
}

// At 6 rows both X and x must leave the confirm overlay closed, and x must not leave a
// confirm_target behind. The second half repeats x at the fixture's own size, where the prompt
// opens.
TEST(SelectorKeys, PromptsNeedSevenRows) {
  {
    MenuFixture f;
    f.view.resize(6, 120);
    f.view.selection = kAlpha;
    ASSERT_EQ(selector_keys(f.view, f.io, "X"), Routed::taken());
    EXPECT_EQ(f.notice(), "terminal too short for the confirm prompt");
    EXPECT_FALSE(f.view.overlays.confirm.has_value());
    f.view.selection = kBeta;
    ASSERT_EQ(selector_keys(f.view, f.io, "x"), Routed::taken());
    EXPECT_FALSE(f.view.overlays.confirm.has_value());
    EXPECT_EQ(f.view.side.confirm_target, std::nullopt);
  }
  MenuFixture f;
  f.view.selection = kBeta;
  ASSERT_EQ(selector_keys(f.view, f.io, "x"), Routed::taken());
  ASSERT_TRUE(f.view.overlays.confirm.has_value());
  EXPECT_EQ(f.view.overlays.confirm->label, "beta");
  EXPECT_EQ(f.view.overlays.confirm->kind,
            confirm::ConfirmKind(confirm::RemoveAgent{std::nullopt, "beta", std::nullopt, false}));
  // Keeps the row index, 2, apart from the selection, which is cleared by the same key.
  EXPECT_EQ(f.view.side.confirm_target, kBeta);
  EXPECT_EQ(f.view.selection, std::nullopt);  // a prompt's opening closes the selector
}

// What x does depends on the row's state. A tombstone is dismissed at once without a prompt; a
// live external agent gets a stop prompt and an exited one a remove prompt; a workspace row gets
// its own kind.
TEST(SelectorKeys, RemovalKindsByRow) {
  proto::AgentRow tomb = testing::beta();
  tomb.tombstone = true;
  proto::AgentRow ext = testing::beta();
  ext.external = true;
  // Copied after external is set, so the two rows differ in exited alone.
  proto::AgentRow ext_dead = ext;
  ext_dead.exited = true;
  MenuFixture f;
  f.set_agents({testing::alpha(), tomb});
  f.view.selection = kBeta;
  ASSERT_EQ(selector_keys(f.view, f.io, "x"), Routed::taken());
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"DismissMember":{"squad":1,"attach_id":"att-b"}}})"});
  EXPECT_FALSE(f.view.overlays.confirm.has_value());
  for (const auto& [row, want] : std::vector<std::pair<proto::AgentRow, confirm::ConfirmKind>>{
           {ext, confirm::StopExternal{"att-b", "beta"}}, {ext_dead, confirm::RemoveExternal{"att-b", "beta"}}}) {
    MenuFixture g;
    g.set_agents({testing::alpha(), row});
    g.view.selection = kBeta;
    ASSERT_EQ(selector_keys(g.view, g.io, "x"), Routed::taken());
    ASSERT_TRUE(g.view.overlays.confirm.has_value());
    EXPECT_EQ(g.view.overlays.confirm->kind, want);
  }
  MenuFixture w;
  w.view.selection = kW;
  ASSERT_EQ(selector_keys(w.view, w.io, "x"), Routed::taken());
  ASSERT_TRUE(w.view.overlays.confirm.has_value());
  EXPECT_EQ(w.view.overlays.confirm->kind, confirm::ConfirmKind(confirm::RemoveWorkspace{1, 3, true}));
}

// The reap command carries no agent name although it was opened from alpha's row, and the prompt's
// label is empty to match. Nothing is sent until Enter reaches confirm_keys.
TEST(SelectorKeys, ReapThroughThePrompt) {
  MenuFixture f;
  f.view.selection = kAlpha;
  ASSERT_EQ(selector_keys(f.view, f.io, "X"), Routed::taken());
  ASSERT_TRUE(f.view.overlays.confirm.has_value());
  EXPECT_EQ(f.view.overlays.confirm->label, "");
  ASSERT_EQ(overlay_keys::confirm_keys(f.view, f.io, "\r"), Routed::taken());
  EXPECT_EQ(f.sent, Strings{R"({"Command":"ReapAgents"})"});
}

TEST(SelectorKeys, PromptCommitBringsTheSelectorBack) {
  MenuFixture f;
  f.view.selection = kBeta;
  ASSERT_EQ(selector_keys(f.view, f.io, "x"), Routed::taken());
  ASSERT_EQ(f.view.selection, std::nullopt);
  ASSERT_EQ(overlay_keys::confirm_keys(f.view, f.io, "\r"), Routed::taken());
  EXPECT_EQ(f.sent,
            Strings{R"({"Command":{"RemoveAgent":{"name":"beta","harness_session_id":null,"pane_id":null,"measure":false}}})"});
  EXPECT_EQ(f.view.selection, kBeta);
  // The remembered row is used up by the restore, so it cannot bring the selector back after some
  // later prompt.
  EXPECT_EQ(f.view.side.remembered_row, std::nullopt);
  // A prompt the selector did not open leaves it closed after its commit.
  MenuFixture g;
  open_confirm(g.view, confirm::ConfirmAction{confirm::RemoveAgent{std::nullopt, "beta", std::nullopt, false}, "beta"});
  ASSERT_EQ(overlay_keys::confirm_keys(g.view, g.io, "\r"), Routed::taken());
  EXPECT_EQ(g.sent.size(), 1u);
  EXPECT_EQ(g.view.selection, std::nullopt);
}

// Opening the prompt clears the selection and remembers row 3. When the terminal is too short the
// order matters: the refusal must come before the selector closes, so the row stays selected.
TEST(SelectorKeys, NewWorkspaceRowOpensTheNamePrompt) {
  MenuFixture f;
  f.view.selection = kNew;
  ASSERT_EQ(selector_keys(f.view, f.io, "\r"), Routed::taken());
  EXPECT_TRUE(f.view.overlays.create_input.has_value());
  EXPECT_EQ(f.view.selection, std::nullopt);
  EXPECT_EQ(f.view.side.remembered_row, kNew);
  MenuFixture s;
  s.view.resize(6, 120);
  s.view.selection = kNew;
  ASSERT_EQ(selector_keys(s.view, s.io, "\r"), Routed::taken());
  EXPECT_EQ(s.notice(), "terminal too short for the name prompt");
  EXPECT_EQ(s.view.selection, kNew);
}

TEST(SelectorKeys, PeekAndPlacementOpenTheirOverlays) {
  {
    MenuFixture f;
    f.view.selection = kAlpha;
    ASSERT_EQ(selector_keys(f.view, f.io, " "), Routed::taken());
    // The overlay is expected open right after the send, with no reply fed in.
    EXPECT_EQ(f.sent, Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})"});
    ASSERT_TRUE(f.view.overlays.peek.open.has_value());
    EXPECT_EQ(f.view.overlays.peek.open->name, "alpha");
  }
  {
    MenuFixture f;
    f.view.selection = kW;
    ASSERT_EQ(selector_keys(f.view, f.io, " "), Routed::taken());
    EXPECT_TRUE(f.sent.empty());  // a workspace peek is built here
    ASSERT_TRUE(f.view.overlays.peek.open.has_value());
    EXPECT_EQ(f.view.overlays.peek.open->workspace, 1u);
  }
  {
    MenuFixture f;
    f.view.selection = kBeta;
    ASSERT_EQ(selector_keys(f.view, f.io, "p"), Routed::taken());
    ASSERT_TRUE(f.view.overlays.attach_place.has_value());
    EXPECT_EQ(f.view.overlays.attach_place->target, "att-b");
    // The fixture's single workspace, id 1, is the one place offered.
    EXPECT_EQ(f.view.overlays.attach_place->candidates, std::vector<uint64_t>{1});
  }
  {
    MenuFixture f;
    f.view.selection = kBeta;
    ASSERT_EQ(selector_keys(f.view, f.io, "P"), Routed::taken());
    ASSERT_TRUE(f.view.overlays.portal_pick.has_value());
  }
  {
    MenuFixture f;
    f.view.selection = kW;
    ASSERT_EQ(selector_keys(f.view, f.io, "P"), Routed::taken());
    EXPECT_EQ(f.notice(), "a portal shows an agent row");
    EXPECT_FALSE(f.view.overlays.portal_pick.has_value());
  }
  {
    MenuFixture f;
    auto l = f.view.layout();
    l.workspaces.clear();
    f.view.set_layout(l);
    // With no workspace left, beta is listed under the elsewhere section.
    const auto rows = f.view.display_rows();
    // Without the workspace the rows shift, so kBeta may point elsewhere and beta is looked up by
    // name. The assertion after the loop matters: with no row found, selector_keys would return
    // not taken.
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == DisplayRow::Kind::AgentItem && rows[i].agent->name == "beta") f.view.selection = i;
    ASSERT_TRUE(f.view.selection.has_value());
    ASSERT_EQ(selector_keys(f.view, f.io, "p"), Routed::taken());
    EXPECT_EQ(f.notice(), "no workspace to attach into");
  }
}

// The same m opens the row menu on an agent row and the tab move on a workspace row. Renaming
// starts from the current name, so the input already holds "beta".
TEST(SelectorKeys, MenusAndRenames) {
  {
    MenuFixture f;
    f.view.selection = kAlpha;
    ASSERT_EQ(selector_keys(f.view, f.io, "m"), Routed::taken());
    ASSERT_TRUE(f.view.overlays.row_menu.has_value());
    EXPECT_EQ(f.notice(), "");
  }
  {
    MenuFixture f;
    f.view.selection = kBeta;
    ASSERT_EQ(selector_keys(f.view, f.io, "r"), Routed::taken());
    ASSERT_TRUE(f.view.overlays.name_modal.has_value());
    EXPECT_EQ(f.view.overlays.name_modal->text, "beta");
  }
  {
    // With a second workspace the workspace row's m moves its active tab there.
    MenuFixture f;
    auto l = f.view.layout();
    proto::SquadMeta ops;
    ops.id = 2;
    ops.name = "ops";
    proto::TabMeta t20;
    t20.id = 20;
    ops.tabs = {t20};
    l.workspaces.push_back(ops);
    f.view.set_layout(l);
    f.view.selection = kW;
    ASSERT_EQ(selector_keys(f.view, f.io, "m"), Routed::taken());
    ASSERT_TRUE(f.view.overlays.move_pick.has_value());
    // Tab 10 belongs to the selected workspace, not to ops, whose tab is 20. The candidates leave
    // out the workspace the tab is already in, so of 1 and 2 only 2 remains.
    EXPECT_EQ(f.view.overlays.move_pick->id, 10u);
    EXPECT_EQ(f.view.overlays.move_pick->candidates, std::vector<uint64_t>{2});
  }
}

// d fails to send, so j must not run: the selection stays at 1, where a read carried on to its end
// would leave it at 2. The result joins the action's own prefix to the text from the failed send.
TEST(SelectorKeys, SendFailureEndsTheRead) {
  MenuFixture f;
  f.fail_with = "broken pipe";
  f.view.selection = kAlpha;
  EXPECT_EQ(selector_keys(f.view, f.io, "dj"), Routed::failed("detach send failed: broken pipe"));
  EXPECT_EQ(f.view.selection, kAlpha);
}

}  // namespace
}  // namespace jiv::client::selector_keys_tests
