/*
 * Checks what choosing a menu entry leads to: the exact JSON command sent to the server, the
 * notice shown when an entry is refused, and the state left in the view. Keys pass through
 * overlay_keys::route, which drives whichever of the row menu, confirm prompt or mail composer is
 * open; tests that need no keys call execute_row_menu_action with a target and an action.
 * MenuFixture supplies the view, io and input state and records the traffic in order, so unrelated
 * scenarios take a fresh fixture. The release tests differ: they start a fake jiv-agents child
 * process and read back the log of its calls.
 */
#include "mux/input/menu_exec.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "mux/input/composer_draft.h"
#include "mux/input/modal_keys.h"
#include "mux/input/row_menu.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/confirm.h"
#include "mux/view/peek.h"

namespace jiv::client::row_menu {
namespace {

namespace t = jiv::testing;
using client::testing::alpha;
using client::testing::beta;
using client::testing::MenuFixture;
using Strings = std::vector<std::string>;
using Row = proto::AgentRow;

const At menu_at{2, 0};

// Opens the agent menu of the first layout row named `name` and types `keys` into it.
void menu_keys(MenuFixture& f, const std::string& name, std::string_view keys) {
  // The menu is built from the row as the layout holds it now, so agents must be set on the
  // fixture first. With two rows of one name the first wins; with none, row_menu stays as it was
  // and the keys are routed anyway.
  for (const auto& r : f.view.layout().agents)
    if (r.name == name) {
      f.view.overlays.row_menu = build_row_menu_with(r, menu_at, false);
      break;
    }
  // The whole string goes in as a single read. That is what lets a case such as "Qs" show that
  // input after the closing key is not run.
  const auto routed = overlay_keys::route(f.view, f.io, f.in, keys);
  EXPECT_EQ(routed, overlay_keys::Routed::taken());
}

// Takes the row by value, so each case changes its own copy and a multi-field change can sit
// inline in a table.
Row with(Row r, const std::function<void(Row&)>& change) {
  change(r);
  return r;
}

// Hot keys typed into alpha's menu, each expected to close it and to send at most one command
// without asking first.
TEST(MenuActions, HotKeysOnAlphaTable) {
  struct Case {
    const char* name;
    Row row;
    std::string keys;
    Strings sent;
    std::string notice;
  };
  // Commands are compared as whole strings, so field order and explicit nulls count. One key can
  // mean different commands by row state: x sends RemoveAgent for a plain row, DismissMember for a
  // tombstoned one and RemoveExternal for an external one. In the arrow case, six downs and one
  // right land on the cell whose Enter moves pane 1 to the right.
  const std::vector<Case> cases = {
      {"stop at once", alpha(), "s",
       {R"({"Command":{"StopAgent":{"name":"alpha","harness_session_id":"hs-a","pane_id":1}}})"}, ""},
      {"diff names the agent and its pane", alpha(), "d",
       {R"({"Command":{"ToggleDiffPane":{"agent":"alpha","pane":1}}})"}, ""},
      {"diff of a paneless row names the agent only",
       with(alpha(), [](Row& r) { r.pane_id.reset(), r.attach_id.reset(); }), "d",
       {R"({"Command":{"ToggleDiffPane":{"agent":"alpha","pane":null}}})"}, ""},
      {"close portal by its seat", with(alpha(), [](Row& r) { r.portal = 3; }), "c",
       {R"({"Command":{"ClosePortal":{"seat":3}}})"}, ""},
      {"remove keeps the pane", alpha(), "x",
       {R"({"Command":{"RemoveAgent":{"name":"alpha","harness_session_id":"hs-a","pane_id":1,"measure":false}}})"}, ""},
      {"remove a tombstoned member dismisses it", with(alpha(), [](Row& r) { r.tombstone = true; }), "x",
       {R"({"Command":{"DismissMember":{"squad":1,"attach_id":"att-a"}}})"}, ""},
      {"remove an external row", with(alpha(), [](Row& r) { r.external = true; }), "x",
       {R"({"Command":{"RemoveExternal":{"attach_id":"att-a","name":"alpha"}}})"}, ""},
      {"stop an external row", with(alpha(), [](Row& r) { r.external = true; }), "s",
       {R"({"Command":{"StopExternal":{"attach_id":"att-a","name":"alpha"}}})"}, ""},
      {"remove an exited unmeasured row measures it",
       with(alpha(), [](Row& r) { r.exited = r.unmeasured = true, r.pane_id.reset(); }), "x",
       {R"({"Command":{"RemoveAgent":{"name":"alpha","harness_session_id":"hs-a","pane_id":null,"measure":true}}})"}, ""},
      {"resume an exited row", with(alpha(), [](Row& r) { r.exited = true; }), "r",
       {R"({"Command":{"RespawnAgent":{"name":"alpha"}}})"}, ""},
      {"focus by enter", alpha(), "\r", {R"({"Command":{"FocusPane":1}})"}, ""},
      {"move right from the grid", alpha(), "\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[C\r",
       {R"({"Command":{"MovePane":{"mover":1,"target":null,"dir":"Right"}}})"}, ""},
      {"an unbound key closes and sends nothing", alpha(), "Q", {}, ""},
      {"keys after the closing key are dropped", alpha(), "Qs", {}, ""},
      {"escape closes", alpha(), "\x1bx", {}, ""},
  };
  for (const auto& c : cases) {
    MenuFixture f;
    f.set_agents({c.row, beta()});
    f.view.selection = 0;
    menu_keys(f, "alpha", c.keys);
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    // Holds for the cases that send nothing as well: an unbound key and escape both close the
    // menu.
    EXPECT_FALSE(f.view.overlays.row_menu) << c.name;
  }
}

// Stopping alpha must move the selection onto its row and arm a row stamp under its name.
TEST(MenuActions, StopBringsTheSelectionBackAndArmsTheStamp) {
  MenuFixture f;
  f.view.selection = 0;
  // Zero doubles as "not found". The assertion below therefore also guarantees that alpha's row
  // differs from the starting selection 0; otherwise the later check would pass without any move.
  size_t alpha_row = 0;
  const auto rows = f.view.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].agent && rows[i].agent->name == "alpha") alpha_row = i;
  ASSERT_NE(alpha_row, 0u);
  menu_keys(f, "alpha", "s");
  EXPECT_EQ(f.view.selection, std::optional<size_t>(alpha_row));
  ASSERT_TRUE(f.view.row_stamps.armed);
  EXPECT_EQ(f.view.row_stamps.armed->first, "alpha");
}

// Entries that cannot apply to their target. Calling the executor directly reaches combinations
// that a menu built for the row need not offer, such as a tab action on an agent.
TEST(MenuActions, RefusalsTable) {
  struct Case {
    const char* name;
    MenuTarget target;
    MenuAction action;
    std::vector<Row> agents;
    std::string notice;
  };
  // An agent target carries pane id, name and attach id, and is looked up again among the current
  // rows when the action runs. That is why the cases with two alphas, or with none, are refused
  // instead of acting on a guess.
  const MenuTarget a{MenuTarget::Agent{AgentIdent{1, "alpha", "att-a"}}};
  const MenuTarget b{MenuTarget::Agent{AgentIdent{std::nullopt, "beta", "att-b"}}};
  const MenuTarget tab10{MenuTarget::Tab{10}}, tab11{MenuTarget::Tab{11}}, gone_tab{MenuTarget::Tab{99}};
  const MenuTarget ws{MenuTarget::Section{1, {view_store::SectionKey::Kind::Squad, "/work/proj"}, "w"}};
  const MenuTarget gone_ws{MenuTarget::Section{5, {view_store::SectionKey::Kind::Squad, "/x"}, "x"}};
  const std::vector<Row> both = {alpha(), beta()};
  // Each case breaks one precondition. For example, JoinTab on tab 10 fails because the focused
  // pane already lives there, while SplitTab on tab 11 fails because that tab is not the one being
  // viewed.
  const std::vector<Case> cases = {
      {"two rows match", a, {MenuKind::Stop}, {alpha(), alpha()}, "agent alpha is no longer uniquely here"},
      {"the row left", a, {MenuKind::Stop}, {beta()}, "agent alpha is no longer uniquely here"},
      {"resume a live row", a, {MenuKind::Resume}, both, "only an exited row can resume"},
      {"reattach a row with a pane", a, {MenuKind::Reattach}, both, "only a live paneless row can reattach"},
      {"close portal without one", a, {MenuKind::ClosePortal}, both, "agent has no portal here"},
      {"focus without a pane", b, {MenuKind::Focus}, both, "agent has no pane here"},
      {"detach without a pane", b, {MenuKind::DetachPane}, both, "only a live pane-hosted worker can detach"},
      {"move to workspace with one", a, {MenuKind::MoveToWorkspace}, both, "no other workspace to move into"},
      {"release without a session", b, {MenuKind::ReleaseHold}, both, "row carries no session id to release"},
      {"release with a path for a session", a, {MenuKind::ReleaseHold},
       {with(alpha(), [](Row& r) { r.harness_session_id = "../x"; })}, "row carries no usable session id to release"},
      {"tab action on an agent", a, {MenuKind::CloseTab}, both, "action does not apply to this row"},
      {"agent action on a section", ws, {MenuKind::Stop}, both, "action does not apply to this row"},
      {"rename workspace on an agent", a, {MenuKind::RenameWorkspace}, both, "action does not apply to an agent"},
      {"split toggle outside the menu", a, {MenuKind::ToggleSplitOpens}, both, "the split target toggles inside the menu"},
      {"join the tab of the focused pane", tab10, {MenuKind::JoinTab, 0, 0}, both, "cannot join a tab into itself"},
      {"split a tab not viewed", tab11, {MenuKind::SplitTab, 1, 0}, both, "split acts on the viewed tab"},
      {"a vanished tab", gone_tab, {MenuKind::RenameTab}, both, "tab is no longer here"},
      {"a vanished workspace", gone_ws, {MenuKind::RemoveWorkspace}, both, "workspace is no longer here"},
  };
  for (const auto& c : cases) {
    MenuFixture f;
    f.set_agents(c.agents);
    // A refusal is not reported through the return value: that stays nullopt, and the reason
    // appears as the notice. Nothing may be sent and no prompt may open.
    EXPECT_EQ(execute_row_menu_action(c.target, c.action, f.view, f.io, f.in), std::nullopt) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    EXPECT_TRUE(f.sent.empty()) << c.name;
    EXPECT_FALSE(f.view.overlays.confirm) << c.name;
  }
}

// Actions aimed at tabs, sections and paneless agents, with the placement each one puts in its
// command.
TEST(MenuActions, TabsSplitsAndPortals) {
  struct Case {
    const char* name;
    MenuTarget target;
    MenuAction action;
    bool portal_splits;
    Strings sent;
  };
  const MenuTarget b{MenuTarget::Agent{AgentIdent{std::nullopt, "beta", "att-b"}}};
  // The first number after the kind is a direction index; across these tests 0 gives Left, 1
  // Right, 2 Up and 3 Down. The second is the delta of a move, so {MoveTab, kNoDir, -1} becomes
  // "delta":-1.
  const std::vector<Case> cases = {
      {"join another tab", MenuTarget{MenuTarget::Tab{11}}, {MenuKind::JoinTab, 2, 0}, false,
       {R"({"Command":{"JoinTab":{"src_tab":11,"anchor_pane":1,"dir":"Up"}}})"}},
      {"split the viewed tab", MenuTarget{MenuTarget::Tab{10}}, {MenuKind::SplitTab, 1, 0}, false,
       {R"({"Command":{"SplitDir":"Right"}})"}},
      {"move a tab", MenuTarget{MenuTarget::Tab{11}}, {MenuKind::MoveTab, MenuAction::kNoDir, -1}, false,
       {R"({"Command":{"ReorderTab":{"squad":1,"tab":11,"delta":-1}}})"}},
      {"split into the pane route", b, {MenuKind::OpenSplit, 0, 0}, false,
       {R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":"Left","here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"}},
      {"split into a new portal", b, {MenuKind::OpenSplit, 0, 0}, true,
       {R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":{"SquadId":1},"split":"Left","here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":true,"from":null}}}})"}},
      {"open here", b, {MenuKind::OpenHere}, false,
       {R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":true,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,"from":null}}}})"}},
      {"move a workspace", MenuTarget{MenuTarget::Section{1, {view_store::SectionKey::Kind::Squad, "/work/proj"}, "w"}},
       {MenuKind::MoveWorkspace, MenuAction::kNoDir, 1}, false, {R"({"Command":{"MoveSquad":{"squad":1,"delta":1}}})"}},
  };
  for (const auto& c : cases) {
    MenuFixture f;
    // 96 is enough for the SplitTab case; at 95 the same action is refused, as
    // OlderServerRefusesTheSplitAndSendsNothing shows.
    f.view.server_wire_version = 96;
    // The same OpenSplit on beta changes with this setting: the target goes from CurrentRoute to
    // SquadId 1 and portal_new becomes true, while the split direction stays Left.
    if (c.portal_splits) f.view.split_opens = mux_config::SplitOpens::Portal;
    EXPECT_EQ(execute_row_menu_action(c.target, c.action, f.view, f.io, f.in), std::nullopt) << c.name;
    EXPECT_EQ(f.sent, c.sent) << c.name;
  }
}

TEST(MenuActions, NewTabArmsTheWatchOnlyOnceSent) {
  MenuFixture f;
  EXPECT_EQ(execute_row_menu_action(MenuTarget{MenuTarget::Tab{11}}, {MenuKind::NewTab}, f.view, f.io, f.in),
            std::nullopt);
  EXPECT_EQ(f.sent, (Strings{R"({"Command":"NewTab"})"}));
  ASSERT_TRUE(f.view.new_tab_watch);
  EXPECT_EQ(*f.view.new_tab_watch, std::optional<uint64_t>(11)) << "the newest tab of the active workspace";
  // The row menu's other tab actions send without arming it.
  MenuFixture g;
  execute_row_menu_action(MenuTarget{MenuTarget::Tab{11}}, {MenuKind::MoveTab, MenuAction::kNoDir, -1}, g.view, g.io,
                          g.in);
  EXPECT_EQ(g.sent.size(), 1u);
  EXPECT_FALSE(g.view.new_tab_watch);
}

// Three actions share one fixture, so `sent` must list their commands in the order they were run.
TEST(MenuActions, PanesElsewhereAndPanelessRows) {
  MenuFixture f;
  // The identities used below repeat these changes, pane 5 for alpha and no attach id for beta, so
  // that they still match their rows.
  f.set_agents({with(alpha(), [](Row& r) { r.pane_id = 5; }),
                with(beta(), [](Row& r) { r.attach_id.reset(); })});
  // Pane 5 is in another tab: the move names the focused pane as its target.
  execute_row_menu_action(MenuTarget{MenuTarget::Agent{AgentIdent{5, "alpha", "att-a"}}}, {MenuKind::MovePane, 2, 0},
                          f.view, f.io, f.in);
  // Without an attach id beta is addressed by name: Reattach sends ResumeAgent for "beta", and the
  // portal opening after it puts "beta" where other cases put "att-b".
  execute_row_menu_action(MenuTarget{MenuTarget::Agent{AgentIdent{std::nullopt, "beta", std::nullopt}}},
                          {MenuKind::Reattach}, f.view, f.io, f.in);
  execute_row_menu_action(MenuTarget{MenuTarget::Agent{AgentIdent{std::nullopt, "beta", std::nullopt}}},
                          {MenuKind::OpenAsPortal, 3, 0}, f.view, f.io, f.in);
  EXPECT_EQ(f.sent, (Strings{R"({"Command":{"MovePane":{"mover":5,"target":1,"dir":"Up"}}})",
                             R"({"Command":{"ResumeAgent":{"name":"beta"}}})",
                             R"({"Command":{"AttachAgent":{"id":"beta","placement":{"target":{"SquadId":1},"split":"Down","here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":true,"from":null}}}})"}));
  EXPECT_EQ(f.notice(), "");
}

TEST(MenuActions, OlderServerRefusesTheSplitAndSendsNothing) {
  MenuFixture f;
  // One below the version the split cases above run with.
  f.view.server_wire_version = 95;
  EXPECT_EQ(execute_row_menu_action(MenuTarget{MenuTarget::Tab{10}}, {MenuKind::SplitTab, 3, 0}, f.view, f.io, f.in),
            std::nullopt);
  // Compared with the function that builds the text, so the wording can change without touching
  // this test.
  EXPECT_EQ(f.notice(), split_skew_notice());
  EXPECT_TRUE(f.sent.empty());
}

// A link target opens its agent like a row does, but also stores where it opened; an exited agent
// is refused.
TEST(MenuActions, LinkRemembersWhereItOpened) {
  MenuFixture f;
  const MenuTarget link{MenuTarget::Link{AgentIdent{1, "alpha", "att-a"}}};
  EXPECT_EQ(execute_row_menu_action(link, {MenuKind::OpenAsPortal}, f.view, f.io, f.in), std::nullopt);
  // Read back from the view store's file, not from the view in memory, so this proves the choice
  // was written out.
  EXPECT_EQ(view_store::open_target(view_store::read_raw(view_store::view_path())), std::optional<std::string>("tab"));
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"AttachAgent":{"id":"att-a","placement":{"target":"CurrentRoute","split":null,"here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":true,"from":null}}}})"});

  MenuFixture g;
  g.set_agents({with(alpha(), [](Row& r) { r.exited = true; })});
  // The link still names the same agent; the row's exited flag, looked up when the action runs, is
  // what stops it. The notice differs from the one for a row that has gone.
  EXPECT_EQ(execute_row_menu_action(link, {MenuKind::OpenSplit, 0, 0}, g.view, g.io, g.in), std::nullopt);
  EXPECT_EQ(g.notice(), "alpha has exited");
  EXPECT_TRUE(g.sent.empty());
}

// A page is the terminal height less two, but at least one row: 24 gives 22, 3 gives 1, and 2
// would give 0 but is raised to 1 so that paging still moves.
TEST(MenuKeys, PagesByTheTerminalHeight) {
  EXPECT_EQ(overlay_keys::page_step(2), 1u);
  EXPECT_EQ(overlay_keys::page_step(3), 1u);
  EXPECT_EQ(overlay_keys::page_step(24), 22u);
  MenuFixture f;
  f.view.resize(2, 120);
  f.view.overlays.row_menu = build_row_menu_with(alpha(), menu_at, false);
  // Page Up at the top must leave the scroll at 0. The value is unsigned, so an unchecked
  // subtraction would wrap to a huge number.
  overlay_keys::route(f.view, f.io, f.in, "\x1b[5~");
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_EQ(f.view.overlays.row_menu->popup.scroll, 0u);
  // With two terminal rows the step is 1, so one Page Down moves the scroll from 0 to 1.
  overlay_keys::route(f.view, f.io, f.in, "\x1b[6~");
  EXPECT_EQ(f.view.overlays.row_menu->popup.scroll, 1u);
  EXPECT_TRUE(f.sent.empty());
}

TEST(MenuActions, WriteFailureIsTheActionsText) {
  MenuFixture f;
  f.fail_with = "broken pipe";
  f.view.overlays.row_menu = build_row_menu_with(alpha(), menu_at, false);
  // Enter on a freshly opened menu runs the focus entry. The failed write comes back inside the
  // Routed value, prefixed with the action that was being sent.
  EXPECT_EQ(overlay_keys::route(f.view, f.io, f.in, "\r"),
            overlay_keys::Routed::failed("focus send failed: broken pipe"));
}

// The toggle changes the setting, stores it and relabels its row, all while the menu stays open
// for the next key.
TEST(MenuActions, SplitToggleKeepsTheMenuOpenAndRelabels) {
  MenuFixture f;
  f.view.overlays.row_menu = build_row_menu_with(beta(), menu_at, false);
  EXPECT_EQ(overlay_keys::route(f.view, f.io, f.in, "t"), overlay_keys::Routed::taken());
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_EQ(f.view.split_opens, mux_config::SplitOpens::Portal);
  // Found by position: a row added or removed above index 7 in beta's menu moves the label and
  // this index must follow. std::get throws if the row there is not an Item.
  EXPECT_EQ(std::get<popup::Item>(f.view.overlays.row_menu->popup.rows[7]).label, "split opens: portal");
  EXPECT_EQ(f.writes, Strings{"split.opens=portal"});
  EXPECT_EQ(f.notice(), "splits open: portal");
  // A shifted arrow runs the split cell of its direction.
  EXPECT_EQ(overlay_keys::route(f.view, f.io, f.in, "\x1b[1;2D"), overlay_keys::Routed::taken());
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":{"SquadId":1},"split":"Left","here":false,"tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":true,"from":null}}}})"});
}

// With confirm_lifecycle on, stop waits for an answer. Enter confirms, while y closes the prompt
// without sending.
TEST(Confirmations, PromptThenKeys) {
  struct Case {
    const char* name;
    uint16_t rows;
    std::string menu_keys, prompt_keys;
    Strings sent;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"y dismisses", 40, "s", "y", {}, ""},
      {"enter confirms", 40, "s", "\r",
       {R"({"Command":{"StopAgent":{"name":"alpha","harness_session_id":"hs-a","pane_id":1}}})"}, ""},
      {"an empty read keeps the prompt", 40, "s", "", {}, ""},
      {"too short for the prompt", 6, "s", "\r", {}, "terminal too short for the confirm prompt"},
  };
  for (const auto& c : cases) {
    MenuFixture f;
    // Makes "s" open a prompt; the hot key table leaves this unset and there the same key sends at
    // once.
    f.view.confirm_lifecycle = true;
    f.view.resize(c.rows, 120);
    menu_keys(f, "alpha", c.menu_keys);
    EXPECT_TRUE(f.sent.empty()) << c.name;
    const bool prompt = f.view.overlays.confirm.has_value();
    // Seven rows is the least height that can hold the prompt. At 6 it does not open and the stop
    // is dropped with a notice, not sent unconfirmed.
    EXPECT_EQ(prompt, c.rows >= 7) << c.name;
    if (prompt) {
      EXPECT_EQ(confirm::question(*f.view.overlays.confirm, f.view.layout().workspaces), "stop alpha?") << c.name;
      overlay_keys::route(f.view, f.io, f.in, c.prompt_keys);
      // Any key in this table closes the prompt, whichever way it answers; an empty read is not an
      // answer and leaves it up.
      EXPECT_EQ(f.view.overlays.confirm.has_value(), c.prompt_keys.empty()) << c.name;
    }
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    // The stamp is tied to the send, not to the choice in the menu, so a dismissed or refused stop
    // leaves none armed.
    EXPECT_EQ(f.view.row_stamps.armed.has_value(), !c.sent.empty()) << c.name;
  }
}

// An external row is removed by attach id and name, and its question is just "remove alpha?" with
// nothing added.
TEST(Confirmations, ExternalRemovalAsksWithoutAWorktree) {
  MenuFixture f;
  f.view.confirm_lifecycle = true;
  f.set_agents({with(alpha(), [](Row& r) { r.external = true; })});
  menu_keys(f, "alpha", "x");
  ASSERT_TRUE(f.view.overlays.confirm);
  EXPECT_EQ(confirm::question(*f.view.overlays.confirm, f.view.layout().workspaces), "remove alpha?");
  EXPECT_EQ(f.view.overlays.confirm->kind, (confirm::ConfirmKind{confirm::RemoveExternal{"att-a", "alpha"}}));
}

TEST(Confirmations, OnlyWorkspaceAndTabs) {
  MenuFixture f;
  const MenuTarget ws{MenuTarget::Section{1, {view_store::SectionKey::Kind::Squad, "/work/proj"}, "w"}};
  // confirm_lifecycle is not set here, yet removing a workspace still asks first, as do closing a
  // tab and clearing dead rows below.
  execute_row_menu_action(ws, {MenuKind::RemoveWorkspace}, f.view, f.io, f.in);
  ASSERT_TRUE(f.view.overlays.confirm);
  EXPECT_EQ(f.view.overlays.confirm->kind, (confirm::ConfirmKind{confirm::RemoveWorkspace{1, 3, true}}));
  // A line feed confirms just as a carriage return does.
  overlay_keys::route(f.view, f.io, f.in, "\n");
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"RemoveSquad":1}})"});

  MenuFixture g;
  execute_row_menu_action(MenuTarget{MenuTarget::Tab{11}}, {MenuKind::CloseTab}, g.view, g.io, g.in);
  ASSERT_TRUE(g.view.overlays.confirm);
  EXPECT_EQ(g.view.overlays.confirm->label, "build");
  overlay_keys::route(g.view, g.io, g.in, "\r");
  // The order matters: CloseTab carries no tab id, so tab 11 has to be selected first or another
  // tab could be the one closed.
  EXPECT_EQ(g.sent, (Strings{R"({"Command":{"SelectTab":11}})", R"({"Command":"CloseTab"})"}));

  MenuFixture h;  // the tab went away under the prompt
  execute_row_menu_action(MenuTarget{MenuTarget::Tab{11}}, {MenuKind::CloseTab}, h.view, h.io, h.in);
  // Edits a copy and installs it with set_layout, as if a new layout arrived while the prompt was
  // open. The confirm step must look the tab up again instead of relying on what was true when it
  // asked.
  auto l = h.view.layout();
  l.workspaces[0].tabs.pop_back();
  h.view.set_layout(l);
  overlay_keys::route(h.view, h.io, h.in, "\r");
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.notice(), "tab is no longer here");
}

// Thirty dead rows exceed one batch: the prompt counts 25, 25 commands go out, and the notice
// reports the 5 that remain for another run.
TEST(Confirmations, ClearDeadInBatchesOf25) {
  MenuFixture f;
  std::vector<Row> agents;
  for (int i = 0; i < 30; ++i) {
    // No pane and no session id are set, so both appear as null in the command checked below.
    Row r;
    r.name = "dead" + std::to_string(i);
    r.squad = 1;
    r.exited = true;
    agents.push_back(r);
  }
  f.set_agents(agents);
  const MenuTarget ws{MenuTarget::Section{1, {view_store::SectionKey::Kind::Squad, "/work/proj"}, "w"}};
  execute_row_menu_action(ws, {MenuKind::ClearDead}, f.view, f.io, f.in);
  ASSERT_TRUE(f.view.overlays.confirm);
  EXPECT_EQ(std::get<confirm::ClearDead>(f.view.overlays.confirm->kind).count, 25u);
  overlay_keys::route(f.view, f.io, f.in, "\r");
  ASSERT_EQ(f.sent.size(), 25u);
  EXPECT_EQ(f.sent[0], R"({"Command":{"RemoveAgent":{"name":"dead0","harness_session_id":null,"pane_id":null,"measure":false}}})");
  EXPECT_EQ(f.notice(), "clearing 25, 5 left - repeat to continue");

  MenuFixture g;
  execute_row_menu_action(ws, {MenuKind::ClearDead}, g.view, g.io, g.in);
  // With nothing to clear there is no question to ask, only a notice that uses the section's label
  // "w".
  EXPECT_EQ(g.notice(), "no dead rows in w");
}

// The draft file mirrors the text as it is typed and goes away when the composer is cancelled or
// the mail is sent.
TEST(MailComposer, DraftFollowsTheKeys) {
  MenuFixture f;
  const auto file = composer_draft::draft_path("alpha");
  // Clears any earlier draft, which would otherwise be loaded into the composer and precede "hi".
  std::filesystem::remove(file);
  auto read = [&] {
    // A missing file also reads as an empty string, so absence is checked separately with
    // exists().
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  menu_keys(f, "alpha", "m");
  ASSERT_TRUE(f.in.composer);
  overlay_keys::route(f.view, f.io, f.in, "hi");
  EXPECT_EQ(read(), "hi");
  // A lone escape byte may be the start of a longer key sequence, so it takes effect only when the
  // following read brings nothing more.
  overlay_keys::route(f.view, f.io, f.in, "\x1b");
  overlay_keys::route(f.view, f.io, f.in, "");  // the escape wait ran out
  EXPECT_FALSE(f.in.composer);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The key that opens the composer closes the menu: the rest of its read is dropped.
  menu_keys(f, "alpha", "mhi");
  ASSERT_TRUE(f.in.composer);
  EXPECT_EQ(f.in.composer->text, "");
  overlay_keys::route(f.view, f.io, f.in, "hi");
  EXPECT_EQ(read(), "hi");
  // Enter sends the text, removes the draft and closes the composer.
  overlay_keys::route(f.view, f.io, f.in, "\r");
  // Each opening also peeked at the agent.
  EXPECT_EQ(f.sent, (Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})",
                             R"({"Command":{"PeekAgent":{"name":"alpha","seq":2}}})",
                             R"({"Command":{"MailAgent":{"name":"alpha","text":"hi"}}})"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(f.in.composer);
}

// A draft of two spaces is restored as it was, but Enter refuses to send it: the bell rings once
// and the draft stays on disk.
TEST(MailComposer, ReopensWithTheSavedDraftAndRingsOnBlank) {
  MenuFixture f;
  composer_draft::save("alpha", "  ");
  menu_keys(f, "alpha", "m");
  ASSERT_TRUE(f.in.composer);
  EXPECT_EQ(f.in.composer->text, "  ");
  ASSERT_TRUE(f.view.overlays.peek.open);
  EXPECT_EQ(f.view.overlays.peek.open->name, "alpha");
  overlay_keys::route(f.view, f.io, f.in, "\r");
  EXPECT_EQ(f.bells, 1);
  // Only the peek's request went out.
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"PeekAgent":{"name":"alpha","seq":1}}})"});
  EXPECT_EQ(composer_draft::load("alpha"), "  ");
  // The refused send left the draft behind, so it is removed by hand.
  composer_draft::remove("alpha");
}

// The stand-in's logged calls: (argv, pid).
std::vector<std::pair<Strings, long>> agents_calls() {
  std::vector<std::pair<Strings, long>> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsed without exceptions: a malformed line, such as one still being written, yields a value
    // that is not an object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("program", "") == "jiv-agents")
      out.emplace_back(j["argv"].get<Strings>(), j.value("pid", 0L));
  }
  return out;
}

// Points the fake program at its directory for the length of a test. It is declared before the
// fixture so the variable is set before a child can start and is unset only after the fixture is
// destroyed.
struct FakeDir {
  FakeDir() { ::setenv("JIV_FAKE_DIR", (t::tree() / "fake").c_str(), 1); }
  ~FakeDir() { ::unsetenv("JIV_FAKE_DIR"); }
};

TEST(ReleaseHold, RunsTheChildInTheBackgroundAndPostsItsOutcome) {
  FakeDir fake;
  MenuFixture f;
  f.set_agents({with(alpha(), [](Row& r) { r.dnd = true; })});
  menu_keys(f, "alpha", "h");
  // Polls for up to 20 seconds (2000 tries of 10 ms). The lock is released before each sleep so
  // the background thread can post; on a timeout the list is still empty and the comparison below
  // fails.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> hold(f.posted_mu);
      if (!f.posted.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> hold(f.posted_mu);
  // The stand-in knows no mail-hold verb and says so with its exit status.
  EXPECT_EQ(f.posted, Strings{"release failed (2); is jiv-agents current?"});
  const auto calls = agents_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The session id travels as its own argument after --session, taken from the row and not from
  // the agent's name.
  EXPECT_EQ(calls[0].first, (Strings{"mail-hold", "--session", "hs-a", "--release"}));
}

TEST(ReleaseHold, AHangingChildIsKilledAndReaped) {
  FakeDir fake;
  std::filesystem::create_directories(t::tree() / "fake" / "knobs");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts and can look for it.
  std::ofstream(t::tree() / "fake" / "knobs" / "FAKE_JIV_AGENTS_HANG") << "1";
  const std::string text =
      run_release_hold(t::fake_bin("jiv-agents").string(), "hs-a", "alpha", std::chrono::seconds(5));
  // The bound leaves a sanitized stand-in on a loaded machine time to log its call before it hangs.
  EXPECT_EQ(text, "release did not finish within 5s and was stopped");
  const auto calls = agents_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Gone, not a zombie: it was reaped.
  EXPECT_EQ(::kill(static_cast<pid_t>(calls[0].second), 0), -1);
  // Depends on errno from the kill just above, so no other call should come between them. ESRCH
  // means no such process, unlike EPERM, which would mean one exists.
  EXPECT_EQ(errno, ESRCH);
}

// Ids of 1 to 128 characters pass, so 128 is accepted and 129 is not. Single dots, colons,
// underscores and inner dashes are fine; "..", slashes, spaces and non-ASCII bytes are not. A
// leading dash is refused too, since the id becomes a command-line argument and "-rf" could be
// read as an option.
TEST(ReleaseHold, SessionIdRulesTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"hs-a", true},  {"a.b:c_d-9", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"", false},     {"../x", false},     {"a..b", false},               {"-rf", false},
      {"a/b", false},  {"a b", false},      {"\xc3\xa9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(usable_session_id(id), ok) << id;
}

TEST(ReleaseHold, ProgramThatCannotStart) {
  const std::string text = run_release_hold((t::tree() / "no-such-program").string(), "hs-a", "alpha",
                                            std::chrono::seconds(5));
  // Either wording is accepted because a missing program can show up as a failed start or as a
  // child that exits with an error status.
  EXPECT_TRUE(text.starts_with("release did not start: ") || text.starts_with("release failed (")) << text;
}

TEST(MenuActions, PeekOpensThePeekOnTheRowAndAsksForItsBody) {
  MenuFixture f;
  f.set_agents({alpha(), beta()});
  std::optional<size_t> beta_row;
  // Taken before the menu runs, so the row stored in the peek can be compared with where beta is
  // displayed.
  const auto rows = f.view.display_rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].agent && rows[i].agent->name == "beta") beta_row = i;
  ASSERT_TRUE(beta_row);
  menu_keys(f, "beta", "p");
  EXPECT_FALSE(f.view.overlays.row_menu);
  ASSERT_TRUE(f.view.overlays.peek.open);
  EXPECT_EQ(f.view.overlays.peek.open->name, "beta");
  EXPECT_EQ(f.view.overlays.peek.open->row, *beta_row);
  EXPECT_EQ(f.sent, Strings{R"({"Command":{"PeekAgent":{"name":"beta","seq":1}}})"});
  EXPECT_EQ(f.notice(), "");

  // A second peek from the menu asks again under a new number.
  menu_keys(f, "alpha", "p");
  EXPECT_EQ(f.view.overlays.peek.open->name, "alpha");
  // The number rises with each request in one view, from 1 for beta to 2 for alpha, so the two
  // requests can be told apart.
  EXPECT_EQ(f.sent.back(), R"({"Command":{"PeekAgent":{"name":"alpha","seq":2}}})");

  MenuFixture g;
  g.fail_with = "broken pipe";
  g.view.overlays.row_menu = build_row_menu_with(alpha(), menu_at, false);
  EXPECT_EQ(overlay_keys::route(g.view, g.io, g.in, "p"), overlay_keys::Routed::failed("peek send failed: broken pipe"));
  // Mail peeks first: a failed peek opens no composer.
  g.view.overlays.row_menu = build_row_menu_with(alpha(), menu_at, false);
  EXPECT_EQ(overlay_keys::route(g.view, g.io, g.in, "m"), overlay_keys::Routed::failed("peek send failed: broken pipe"));
  EXPECT_FALSE(g.in.composer);

  // A row that left the sideline opens nothing.
  MenuFixture h;
  h.set_agents({beta()});
  // The menu is built from a row the layout no longer has, as when an agent leaves while its menu
  // is open. The lookup at run time catches this before a peek opens.
  h.view.overlays.row_menu = build_row_menu_with(alpha(), menu_at, false);
  overlay_keys::route(h.view, h.io, h.in, "p");
  EXPECT_FALSE(h.view.overlays.peek.open);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.notice(), "agent alpha is no longer uniquely here");
}

}  // namespace
}  // namespace jiv::client::row_menu
