/*
 * Drives dispatch_event with a real View and a fake DispatchIo, then checks the three things an
 * event can leave behind: messages sent, changes to the view, and the returned flow. Events are
 * either built directly or scanned from typed bytes, and they reach dispatch through Fixture,
 * whose callbacks record sends, bells and setting writes. Tests that expect a failed send set an
 * error on the Fixture and call dispatch_event themselves, because the helper treats an error as a
 * test failure. State builds up inside one Fixture, so a test that needs a clean start makes a new
 * one or clears the record.
 */
#include "mux/input/dispatch.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/input/scanner.h"
#include "mux/view/view.h"

namespace jiv::client {
namespace {

namespace t = jiv::testing;
using keys::Event;
using keys::EventKind;
using proto::ClientMsg;
using proto::ClientVariant;
using proto::CommandVariant;

// Workspace 7 with tabs 10 and 11, pane 1 focused; a 40×120 terminal.
LayoutView layout() {
  LayoutView l;
  proto::SquadMeta w;
  w.id = 7;
  w.name = "demo";
  proto::TabMeta a, b;
  a.id = 10;
  b.id = 11;
  w.tabs = {a, b};
  l.workspaces = {w};
  // With active_tab left at its default, tab 10 is the active one; the move-tab expectation below
  // relies on that.
  l.panes = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  l.active_workspace = 7;
  l.focused_pane = 1;
  return l;
}

// The callbacks in io capture this, so a Fixture must stay where it was built: a copy or move
// would leave them recording into the old object.
struct Fixture {
  View view{40, 120, "s", layout(), t::tree() / "view" / "mux-view.json"};
  std::vector<ClientMsg> sent;
  int bells = 0;
  std::vector<std::pair<std::string, std::string>> writes;
  // While set, each send returns this text as its error and the message is not added to sent.
  std::optional<std::string> fail_with;
  DispatchIo io{[this](const ClientMsg& m) -> Result<void, std::string> {
                  if (fail_with) return Err(*fail_with);
                  sent.push_back(m);
                  return {};
                },
                [this] { ++bells; },
                [this](std::string k, std::string v) { writes.emplace_back(std::move(k), std::move(v)); },
                {},
                "jiv-agents"};

  // For events that must succeed. An error is reported as a test failure and then mapped to
  // Continue, so the calling test can run on.
  DispatchFlow go(const keys::MaybeEvent& e) {
    auto r = dispatch_event(view, io, e);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : DispatchFlow::Continue;
  }
  // The events of typed bytes, through the scanner, in order.
  void type(std::string_view bytes) {
    // The scanner lives for one call, so a chord has to be complete within one string. The flows
    // are dropped here: events after a StopBatch would still be dispatched.
    keys::Scanner s;
    for (const auto& e : s.scan(bytes, {})) go(e);
    // A tab number at the end of the input is still held by the scanner, which waits for more
    // digits. Flushing ends it, so prefix then 2 yields its SelectTab event.
    if (s.state() == keys::Scanner::State::Digits) go(s.flush_digits());
  }
};

// Wraps a command the way send_command does, so expected and sent messages compare equal.
ClientMsg command(proto::Command c) { return ClientMsg{ClientVariant::Command, {proto::nested(std::move(c))}}; }
// Takes the tab's id, not the number typed: number 2 in the test layout is id 11.
ClientMsg select(uint64_t tab) { return command({CommandVariant::SelectTab, {proto::Value(tab)}}); }

TEST(Dispatch, TabNumbersSelectOrRefuse) {
  struct Case {
    std::string keys;
    std::vector<ClientMsg> sent;
    int bells;
    std::optional<std::string> notice;
  };
  // The literals are split after the prefix because a hex escape takes every hex digit that
  // follows: "\x022" would be a single character. Q is no hex digit and can follow directly. In
  // the long case the number ends after six digits, so 123456 is refused with a bell and the 7
  // goes to the pane as input.
  const std::vector<Case> cases = {
      {"\x02" "2", {select(11)}, 0, std::nullopt},
      {"\x02" "1\r", {select(10)}, 0, std::nullopt},
      {"\x02" "3", {}, 1, "no tab 3 (2 open)"},
      {"\x02" "0", {}, 1, "no tab 0 (2 open)"},
      {"\x02" "1234567",
       {ClientMsg{ClientVariant::Input, {proto::Value(proto::Bytes{'7'})}}},
       1,
       "no tab 123456 (2 open)"},
      {"\x02Q", {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.type(c.keys);
    // Dropping the first character keeps the unprintable prefix byte out of the failure label.
    EXPECT_EQ(f.sent, c.sent) << c.keys.substr(1);
    EXPECT_EQ(f.bells, c.bells) << c.keys.substr(1);
    EXPECT_EQ(f.view.notice(), c.notice) << c.keys.substr(1);
  }
  Fixture none;
  // An empty layout has no workspace to look up, so dispatch counts zero tabs and refuses even
  // number 1.
  none.view.set_layout(LayoutView{});
  none.type("\x02" "1");
  EXPECT_EQ(none.view.notice(), "no tab 1 (0 open)");
}

// Every byte value goes to the pane as it was typed: none is dropped, widened
// through a sign, or ends the copy early.
TEST(Dispatch, InputSendsItsBytesUnchanged) {
  // The lengths are explicit because a string built from a bare literal would end at its first
  // zero byte.
  const std::vector<std::string> cases = {
      std::string("a", 1),
      std::string("\x00\x7f\x80\xff", 4),
      std::string("\xc3\xa9 \xe2\x82\xac\x00z", 8),
      std::string(4096, '\xfe'),
  };
  for (const auto& bytes : cases) {
    Fixture f;
    f.go(keys::Event::input(bytes));
    proto::Bytes want;
    // Built one byte at a time, so the expected value does not share the block copy that dispatch
    // uses.
    for (const char c : bytes) want.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c)));
    ASSERT_EQ(f.sent.size(), 1u) << bytes.size();
    EXPECT_EQ(f.sent[0], (ClientMsg{ClientVariant::Input, {proto::Value(std::move(want))}})) << bytes.size();
  }
}

TEST(Dispatch, SplitsWaitForAServerThatKnowsThem) {
  const proto::Command right{CommandVariant::SplitDir, {proto::Value(proto::Dir::Right)}};
  // An unknown version is refused like an old one, and 95 is the last version below
  // kDirectionalSplits.
  for (std::optional<uint32_t> ver : {std::optional<uint32_t>(), std::optional<uint32_t>(95)}) {
    Fixture f;
    f.view.server_wire_version = ver;
    f.go(Event::cmd(right));
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.view.notice(), split_skew_notice());
  }
  Fixture f;
  // 96 is the boundary itself: dispatch refuses only versions below it.
  f.view.server_wire_version = 96;
  f.go(Event::cmd(right));
  EXPECT_EQ(f.sent, std::vector<ClientMsg>{command(right)});
  EXPECT_FALSE(f.view.notice());
}

TEST(Dispatch, ToggleStatusResizesThenWritesInTheBackground) {
  Fixture f;
  ASSERT_TRUE(f.view.status_row);
  f.go(Event::of(EventKind::ToggleStatus));
  f.go(Event::of(EventKind::ToggleStatus));
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].variant, ClientVariant::Resize);
  // The first field of a Resize is the row count: 40 terminal rows less one, with the status row
  // hidden.
  EXPECT_EQ(f.sent[0].fields[0], proto::Value(uint64_t{39})) << "the bottom row goes back to the panes";
  EXPECT_EQ(f.writes, (std::vector<std::pair<std::string, std::string>>{{"mux.status_row", "false"},
                                                                        {"mux.status_row", "true"}}));
  // A resize that cannot be sent ends the attach, and nothing is written.
  Fixture broken;
  broken.fail_with = "broken pipe";
  // Called directly, since go() would count the expected error as a failure.
  auto r = dispatch_event(broken.view, broken.io, Event::of(EventKind::ToggleStatus));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resize send failed: broken pipe");
  EXPECT_TRUE(broken.writes.empty());
}

TEST(Dispatch, SendFailuresNameTheirMessage) {
  // Every command shares the label "command", while messages that are not commands carry a label
  // of their own.
  const std::vector<std::pair<Event, std::string>> cases = {
      {Event::input("x"), "input send failed: gone"},
      {Event::cmd({CommandVariant::NewTab, {}}), "command send failed: gone"},
      {Event::of(EventKind::RerunBlock), "block-rerun send failed: gone"},
      {Event::of(EventKind::GrabWork), "dispatch-next send failed: gone"},
  };
  for (const auto& [e, text] : cases) {
    Fixture f;
    f.fail_with = "gone";
    auto r = dispatch_event(f.view, f.io, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
}

// The key's NewTab is noted before it goes out: the layout that answers it
// opens the naming modal for the new tab.
TEST(Dispatch, NewTabKeyNamesTheTabItMakes) {
  Fixture f;
  f.go(Event::cmd({CommandVariant::NewTab, {}}));
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0], command({CommandVariant::NewTab, {}}));
  LayoutView answered = layout();
  proto::TabMeta made;
  made.id = 12;
  answered.workspaces[0].tabs.push_back(made);
  // An index into tabs, not an id: position 2 is the tab with id 12 just appended.
  answered.workspaces[0].active_tab = 2;
  f.view.set_layout(answered);
  EXPECT_EQ(f.view.overlays.name_modal, (NameModal{RenameTarget{RenameTarget::Tab{12}}, ""}));
  // Refused for an older server, a directional split is not noted and arms nothing.
  Fixture old;
  // This Fixture has no server version set, which is enough for the refusal. Dispatch decides by
  // the variant alone and returns before note_command_sent, so the direction's value plays no
  // part.
  old.go(Event::cmd({CommandVariant::SplitDir, {proto::Value(std::string("Right"))}}));
  EXPECT_TRUE(old.sent.empty());
  EXPECT_FALSE(old.view.new_tab_watch);
}

TEST(Dispatch, FlowsOfTheActions) {
  struct Case {
    Event e;
    DispatchFlow flow;
    int bells;
  };
  Event left = Event::of(EventKind::MoveTab);
  // A negative step, to show that the sign survives into the command.
  left.step = -1;
  const std::vector<Case> with_tab = {
      {Event::of(EventKind::Detach), DispatchFlow::Detach, 0},
      {Event::of(EventKind::Search), DispatchFlow::StopBatch, 0},
      {Event::of(EventKind::Find), DispatchFlow::StopBatch, 0},
      {Event::of(EventKind::RenameTab), DispatchFlow::StopBatch, 0},
      {left, DispatchFlow::StopBatch, 0},
  };
  for (const auto& c : with_tab) {
    // A fresh Fixture per case, so an overlay opened by one action cannot affect the next.
    Fixture f;
    EXPECT_EQ(f.go(c.e), c.flow) << int(c.e.kind);
    EXPECT_EQ(f.bells, c.bells);
  }
  // Without an active tab: rename rings and goes on, a move rings and still stops.
  for (const auto& [e, flow] : {std::pair{Event::of(EventKind::RenameTab), DispatchFlow::Continue},
                                std::pair{left, DispatchFlow::StopBatch}}) {
    Fixture f;
    f.view.set_layout(LayoutView{});
    EXPECT_EQ(f.go(e), flow);
    EXPECT_EQ(f.bells, 1);
    EXPECT_TRUE(f.sent.empty());
  }
  Fixture f;
  f.go(left);
  // The fields are workspace id, tab id and signed step. Tab 10 is already first, yet the move is
  // still sent: dispatch does not check whether there is room.
  EXPECT_EQ(f.sent, std::vector<ClientMsg>{command(
                        {CommandVariant::ReorderTab, {proto::Value(uint64_t{7}), proto::Value(uint64_t{10}), proto::Value(int64_t{-1})}})});
}

TEST(Dispatch, SidelineAndGroupingToggles) {
  Fixture f;
  // Grouping starts at workspace, value 0, and each press adds one modulo 4, so the fourth press
  // computes (3 + 1) % 4 = 0 and is back at the start.
  for (const char* want : {"grouping by lead", "grouping by cwd", "grouping by status", "grouping by workspace"}) {
    f.go(Event::of(EventKind::CycleAgentGroup));
    EXPECT_EQ(f.view.notice(), std::string(want));
  }
  EXPECT_EQ(f.view.grouping, AgentGroup::Workspace);
  // The full-screen sideline: on shows the sideline and sends nothing; off
  // sends the resize that gives the panes their area back. Hiding the sideline
  // leaves it too.
  f.view.sideline_shown = false;
  f.sent.clear();
  f.go(Event::of(EventKind::FullSideline));
  EXPECT_TRUE(f.view.table_rows_on);
  EXPECT_TRUE(f.view.sideline_shown);
  EXPECT_TRUE(f.sent.empty());
  f.go(Event::of(EventKind::FullSideline));
  EXPECT_FALSE(f.view.table_rows_on);
  EXPECT_TRUE(f.view.sideline_shown);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].variant, ClientVariant::Resize);
  // Turned on again so that hiding the sideline has a full-screen state to clear.
  f.go(Event::of(EventKind::FullSideline));
  f.go(Event::of(EventKind::ToggleSideline));
  EXPECT_FALSE(f.view.table_rows_on);
  EXPECT_FALSE(f.view.sideline_shown);
  f.sent.clear();
  // The composer is refused on a short terminal: opened and closed at once, the batch goes on.
  Fixture shortf;
  // One row fewer than the 12 the composer needs.
  shortf.view.resize(11, 120);
  EXPECT_EQ(sideline::show_composer(shortf.view), DispatchFlow::Continue);
  EXPECT_FALSE(shortf.view.overlays.launcher_open);
  EXPECT_EQ(shortf.view.notice(), std::string("terminal too short for the composer"));
  // Open on a short terminal (it shrank): it stays open, only the notice shows.
  shortf.view.clear_notice();
  // Set directly, because show_composer would refuse to open it at this height.
  shortf.view.overlays.launcher_open = true;
  EXPECT_EQ(sideline::show_composer(shortf.view), DispatchFlow::Continue);
  EXPECT_TRUE(shortf.view.overlays.launcher_open);
  EXPECT_TRUE(shortf.view.notice());
  // A tall terminal opens it and stops the batch; the toggle closes it again.
  Fixture tall;
  EXPECT_EQ(sideline::show_composer(tall.view), DispatchFlow::StopBatch);
  EXPECT_TRUE(tall.view.overlays.launcher_open);
  tall.go(Event::of(EventKind::ToggleComposer));
  EXPECT_FALSE(tall.view.overlays.launcher_open);
  // The keys chord opens the keys modal unfiltered; the settings chord the settings modal.
  f.go(Event::of(EventKind::ShowKeys));
  // Asserted rather than expected, because the next line dereferences it.
  ASSERT_TRUE(f.view.aux.keys_modal);
  EXPECT_FALSE(f.view.aux.keys_modal->filter);
  f.go(Event::of(EventKind::Settings));
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_TRUE(f.view.aux.popup->is_settings());
}

TEST(Dispatch, SortStepsCycleBackToStatus) {
  Fixture f;
  std::vector<std::pair<view_store::AgentSortColumn, bool>> seen;
  // seen[i] is the state after press i + 1. Age is visited descending and then ascending, at 7 and
  // 8, and the fifteenth press arrives at Status ascending.
  for (int i = 0; i < 15; ++i) {
    f.go(Event::of(EventKind::SortAgents));
    seen.emplace_back(f.view.sort.column, f.view.sort.descending);
  }
  using C = view_store::AgentSortColumn;
  EXPECT_EQ(seen[0], (std::pair{C::Status, true}));
  EXPECT_EQ(seen[1], (std::pair{C::Agent, false}));
  EXPECT_EQ(seen[7], (std::pair{C::Age, true}));
  EXPECT_EQ(seen[8], (std::pair{C::Age, false}));
  EXPECT_EQ(seen[13], (std::pair{C::Manual, false}));
  EXPECT_EQ(seen[14], (std::pair{C::Status, false}));
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

TEST(DispatchBoard, TheBoardKeyOpensARealBoardOnlyWithThePreference) {
  Fixture f;
  f.go(keys::Event::of(EventKind::OpenBacklogBoard));
  // Dispatch sets the overlay only when a board exists afterwards, so a refusal must leave both
  // unset and the keyboard where it was.
  EXPECT_FALSE(f.view.board);
  EXPECT_FALSE(f.view.overlays.open);
  EXPECT_EQ(f.view.notice(), "backlog board is off: sideline menu > experimental: backlog view");
  f.view.experimental_backlog_view = true;
  f.go(keys::Event::of(EventKind::OpenBacklogBoard));
  ASSERT_TRUE(f.view.board);
  EXPECT_EQ(f.view.overlays.open, Overlay::BacklogBoard);
  EXPECT_EQ(f.view.sideline_view, SidelineView::Backlog);
  EXPECT_TRUE(f.sent.empty());
}

TEST(DispatchBoard, TheCycleKeyRunsTheSidelineViews) {
  Fixture f;
  f.view.experimental_backlog_view = true;
  std::vector<SidelineView> seen;
  // Four presses make one full round, ending on Agents.
  for (int i = 0; i < 4; ++i) {
    f.go(keys::Event::of(EventKind::CycleSidelineView));
    seen.push_back(f.view.sideline_view);
    // The board exists while its view is showing; the check after the loop confirms that moving on
    // drops it.
    if (f.view.sideline_view == SidelineView::Backlog) {
      EXPECT_TRUE(f.view.board);
    }
  }
  EXPECT_EQ(seen, (std::vector<SidelineView>{SidelineView::Messages, SidelineView::Backlog, SidelineView::Org,
                                             SidelineView::Agents}));
  EXPECT_FALSE(f.view.board);
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

TEST(DispatchOrgBlock, TheOrgKeyFlipsTheBlockUnsaved) {
  Fixture f;
  EXPECT_FALSE(f.view.org_panel.expanded);
  f.go(keys::Event::of(EventKind::Org));
  EXPECT_TRUE(f.view.org_panel.expanded);
  EXPECT_TRUE(f.writes.empty());
  // The same path the Fixture hands to its View, checked in addition to the setting writes.
  EXPECT_FALSE(std::filesystem::exists(t::tree() / "view" / "mux-view.json")) << "the flip is not stored";
  f.go(keys::Event::of(EventKind::Org));
  EXPECT_FALSE(f.view.org_panel.expanded);
}

}  // namespace
}  // namespace jiv::client
