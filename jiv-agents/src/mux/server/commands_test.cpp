// An attached client's commands against a Core whose panes are real shells:
// splits, focus, resize, moves, breaks, joins, tabs and workspaces, the
// refusals of the agent arms, the background peek and the agent verbs' tasks.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"
#include "mux/journal/journal.h"
#include "base/text/text.h"
#include "mux/server/core.h"
#include "mux/server/testing/attached_core.h"
#include "mux/store/squad_store.h"
#include "mux/server/tabs.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {
namespace {

using namespace std::chrono_literals;
using proto::CommandVariant;
using proto::ServerVariant;

// A Core with a runtime and one sized client whose panes are real shells.
struct CommandRig : core_rig::AttachedCore {
  // Rows come before columns, here and in the Attach and Resize messages. The default of 80
  // columns matters: several tests work out pane widths from it, counting one column for the
  // border.
  explicit CommandRig(uint16_t rows = 24, uint16_t cols = 80) : AttachedCore(rows, cols) {}

  // The command is the left operand of ||, so it is sent even when an earlier one already stopped
  // the session. The result is sticky: once true it stays true, so a later EXPECT_FALSE(run(...))
  // also asserts that nothing before it ended the session.
  bool run(proto::Command c) { return stopped = core.command(1, c) || stopped; }
  // The messages the client was sent since the last look.
  std::vector<proto::ServerMsg> take() {
    // Looking empties the outbox, so a second call returns just what was sent in between. The loop
    // ends at a wait or stop step; a step that is neither of these nor a message is dropped.
    std::vector<proto::ServerMsg> out;
    for (auto step = box->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
         step = box->next())
      if (step.kind == Outbox::Step::Kind::message) out.push_back(step.msg);
    return out;
  }
  // This drains through take(), so layouts and other messages waiting beside the notices are lost.
  // A test that wants to see a layout has to call take() itself before asking for notices.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& m : take())
      if (m.variant == ServerVariant::Notice) out.push_back(std::get<std::string>(m.fields[0].data));
    return out;
  }
  // The tab is looked up again on each call, and the reference points into the workspace's tab
  // vector. A command that adds, moves or closes tabs can leave it dangling, so the tests copy the
  // id or the tree they want to compare later. The client must be viewing a tab that exists.
  const tree::Tab& view_tab() const {
    const Client& c = core.clients().front();
    auto at = core.workspaces().find_tab(c.view_tab);
    return core.workspaces().squad(at->first)->tabs[at->second];
  }
  // The rectangles are computed from the tree and the tab's area, not asked of the panes. The area
  // is rows then columns, and each entry pairs a pane id with its rectangle.
  tree::Layout rects() const {
    const auto area = core.tab_area(view_tab().id);
    return tree::layout(view_tab().root, tree::Rect{0, 0, area.first, area.second});
  }
  // Splits the view tab's focused pane and waits for the new pane.
  uint64_t split(proto::Dir d) {
    // The count is taken before the command, because the new shell may join the tree only after
    // the core has been pumped. The returned id is the tab's focus, which a successful split moves
    // to the new pane; after a timeout it would still be the old pane.
    const size_t before = core.pane_count();
    run({CommandVariant::SplitDir, {d}});
    EXPECT_TRUE(until([&] { return core.pane_count() == before + 1; }));
    return view_tab().focus;
  }
};

// Fields are matched by position, so their order and exact value types matter. This is why the
// tests spell out uint64_t{999} or std::string("x") instead of passing bare literals.
proto::Command command_of(CommandVariant v, std::vector<proto::Value> fields = {}) { return {v, std::move(fields)}; }

// Of 80 columns one goes to the border and 79 are shared as 39 and 40. Of 15 columns 14 remain, so
// each half would get 7, one under the minimum of 8.
TEST(MuxCommands, SplitRightHalvesTheFocusedPaneUnlessAHalfWouldBeUnderTheMinimum) {
  struct Case {
    uint16_t cols;
    bool splits;
  };
  for (const Case c : {Case{80, true}, Case{15, false}}) {
    CommandRig rig(24, c.cols);
    const uint64_t first = rig.view_tab().focus;
    (void)rig.take();
    rig.run(command_of(CommandVariant::SplitDir, {proto::Dir::Right}));
    if (c.splits) {
      ASSERT_TRUE(rig.until([&] { return rig.core.pane_count() == 2; }));
      const auto r = rig.rects();
      ASSERT_EQ(r.size(), 2u);
      EXPECT_EQ(r[0].first, first);
      // The border takes a column of its own that belongs to neither pane, hence 39 + 40 + 1 = 80.
      EXPECT_EQ(r[0].second.cols + r[1].second.cols + 1, 80) << "two halves and the border";
      // The smaller width is taken from the larger, whichever side it is on. A difference of 1 is
      // allowed because 79 columns cannot be halved evenly, and the test does not fix which side
      // gets the extra one.
      EXPECT_LE(r[0].second.cols > r[1].second.cols ? r[0].second.cols - r[1].second.cols
                                                    : r[1].second.cols - r[0].second.cols,
                1);
      EXPECT_EQ(rig.view_tab().focus, r[1].first) << "the new pane has the focus";
    } else {
      // The refusal may come some time after the command, and each look drains the outbox. The
      // notices are therefore gathered over the polls, so that the comparison below sees exactly
      // one in total.
      std::vector<std::string> notes;
      ASSERT_TRUE(rig.until([&] {
        for (auto& n : rig.notices()) notes.push_back(n);
        return !notes.empty();
      }));
      EXPECT_EQ(notes,
                std::vector<std::string>{"split refused: a resulting pane would be smaller than the 2x8 minimum"});
      EXPECT_EQ(rig.core.pane_count(), 1u) << "the spawned shell is dropped again";
      EXPECT_TRUE(rig.view_tab().root.is_leaf());
      // A refused split must also leave the focus on the old pane, not on the id of the shell that
      // was dropped.
      EXPECT_EQ(rig.view_tab().focus, first);
    }
  }
}

// Focus moves by direction or by pane id. A refusal leaves the focus where it was and sends one
// notice.
TEST(MuxCommands, FocusMovesToTheNeighbourAndStaysAtAnEdge) {
  CommandRig rig;
  const uint64_t left = rig.view_tab().focus;
  const uint64_t right = rig.split(proto::Dir::Right);
  (void)rig.take();
  rig.run(command_of(CommandVariant::FocusDir, {proto::Dir::Left}));
  EXPECT_EQ(rig.view_tab().focus, left);
  rig.run(command_of(CommandVariant::FocusDir, {proto::Dir::Left}));
  EXPECT_EQ(rig.view_tab().focus, left);
  // This look covers both moves to the left. A single notice therefore also proves that the first
  // move, which succeeded, said nothing.
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"no pane in that direction"});
  rig.run(command_of(CommandVariant::FocusPane, {right}));
  EXPECT_EQ(rig.view_tab().focus, right);
  rig.run(command_of(CommandVariant::FocusPane, {uint64_t{999}}));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"no such pane"});
}

// A seam can be moved by a step in a direction or by naming the two panes beside it. Both ways
// must keep each pane at the minimum width or wider.
TEST(MuxCommands, ResizeMovesTheSeamWithinTheMinimum) {
  CommandRig rig;
  const uint64_t left = rig.view_tab().focus;
  const uint64_t right = rig.split(proto::Dir::Right);
  // The layout is computed afresh on each call, so the pair shows the widths after the latest
  // command. The first leaf is the left pane, because the split went to the right.
  const auto widths = [&] { return std::pair{rig.rects()[0].second.cols, rig.rects()[1].second.cols}; };
  const auto even = widths();
  rig.run(command_of(CommandVariant::ResizeDir, {proto::Dir::Left}));
  EXPECT_NE(widths(), even) << "one step moves the seam";
  // The seam is named by its two panes in tree order, left before right. The check asks just that
  // the widths differ from the even split, without fixing the exact columns.
  rig.run(command_of(CommandVariant::ResizeSeam, {left, right, uint64_t{60}}));
  const auto dragged = widths();
  EXPECT_NE(dragged, even);
  // A seam between panes that are not neighbours in that order is refused silently.
  (void)rig.take();
  rig.run(command_of(CommandVariant::ResizeSeam, {right, left, uint64_t{20}}));
  EXPECT_EQ(widths(), dragged);
  EXPECT_TRUE(rig.notices().empty());
  std::vector<std::string> notes;
  // Steps are repeated until one is refused. The limit of 40 keeps a resize that never refuses
  // from looping for ever; in that case notes stays empty and the comparison below fails.
  for (int i = 0; i < 40 && notes.empty(); ++i) {
    rig.run(command_of(CommandVariant::ResizeDir, {proto::Dir::Left}));
    notes = rig.notices();
  }
  EXPECT_EQ(notes, std::vector<std::string>{"cannot resize further"});
  // The refusal has to come before a pane goes under the minimum, so both widths are checked at
  // the point where the seam stopped.
  EXPECT_GE(widths().first, tree::kMinCols);
  EXPECT_GE(widths().second, tree::kMinCols);
}

// The first rig covers a move that names neither pane nor target, the second a move refused for
// lack of room and one that would change nothing.
TEST(MuxCommands, MoveWithoutTargetGoesNextToTheNeighbourAndARefusedMoveKeepsTheTree) {
  CommandRig rig(24, 80);
  const uint64_t a = rig.view_tab().focus;
  const uint64_t b = rig.split(proto::Dir::Right);
  const uint64_t c = rig.split(proto::Dir::Down);  // [a | [b / c]], c focused
  // With the first two fields null, the focused pane c is the one that moves, and its neighbour to
  // the left, a, is the anchor. Going in on the left of a turns the leaf order a, b, c into c, a,
  // b.
  rig.run(command_of(CommandVariant::MovePane, {proto::Value(), proto::Value(), proto::Dir::Left}));
  EXPECT_EQ(tree::leaves(rig.view_tab().root), (std::vector<uint64_t>{c, a, b}));
  // Side by side in 16 columns would leave a pane under 8 columns.
  CommandRig narrow(24, 16);
  const uint64_t x = narrow.view_tab().focus;
  const uint64_t y = narrow.split(proto::Dir::Down);
  // This is a copy of the whole tree, not a reference, so it still holds the old state when the
  // refused move is checked.
  const tree::Node before = narrow.view_tab().root;
  (void)narrow.take();
  // The fields are the moving pane, the anchor and the side. Of 16 columns one would be the
  // border, and the other 15 would split into 7 and 8.
  narrow.run(command_of(CommandVariant::MovePane, {y, x, proto::Dir::Right}));
  EXPECT_EQ(narrow.notices(),
            std::vector<std::string>{"move refused: a resulting pane would be smaller than the 2x8 minimum"});
  EXPECT_TRUE(tree::same_shape(narrow.view_tab().root, before));
  // The leaf order is compared besides the shape, because two panes that had traded places would
  // leave a tree of the same form.
  EXPECT_EQ(tree::leaves(narrow.view_tab().root), tree::leaves(before));
  // Onto the place it already has: nothing changes and nothing is said.
  narrow.run(command_of(CommandVariant::MovePane, {y, x, proto::Dir::Down}));
  EXPECT_TRUE(narrow.notices().empty());
  EXPECT_EQ(tree::leaves(narrow.view_tab().root), tree::leaves(before));
  (void)b;
}

// A pane goes out to a new tab and comes back twice, first by joining the whole tab and then by
// moving the pane. After each return the emptied tab has to be gone.
TEST(MuxCommands, BreakMakesATabOfItsOwnAndJoinBringsItBack) {
  CommandRig rig;
  const uint64_t first = rig.view_tab().focus;
  const uint64_t second = rig.split(proto::Dir::Right);
  // The id is copied because the client's view changes with the break, after which view_tab()
  // means the new tab.
  const uint64_t old_tab = rig.view_tab().id;
  rig.run(command_of(CommandVariant::BreakPane, {second}));
  ASSERT_EQ(rig.squad().tabs.size(), 2u);
  EXPECT_NE(rig.view_tab().id, old_tab) << "the client follows the broken-out pane";
  EXPECT_EQ(tree::leaves(rig.view_tab().root), std::vector<uint64_t>{second});
  const uint64_t broken = rig.view_tab().id;
  // The client goes back to the old tab before the join, so the tree checked through view_tab() is
  // that of the tab receiving the pane.
  rig.run(command_of(CommandVariant::SelectTab, {old_tab}));
  // The fields are the tab to bring in, the anchor pane and the side. Down places the incoming
  // pane after the anchor, which gives the leaf order first, second.
  rig.run(command_of(CommandVariant::JoinTab, {broken, first, proto::Dir::Down}));
  ASSERT_EQ(rig.squad().tabs.size(), 1u);
  EXPECT_EQ(tree::leaves(rig.view_tab().root), (std::vector<uint64_t>{first, second}));
  EXPECT_EQ(rig.core.pane_count(), 2u) << "joined panes keep running";
  (void)rig.take();
  // The join left one tab, old_tab, and it now holds the anchor as well. Source and destination
  // are the same tab, so the request is refused.
  rig.run(command_of(CommandVariant::JoinTab, {old_tab, first, proto::Dir::Down}));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"cannot join a tab into itself"});
  // A move onto a pane of another tab takes the mover across; the tab it emptied goes.
  rig.run(command_of(CommandVariant::BreakPane, {second}));
  ASSERT_EQ(rig.squad().tabs.size(), 2u);
  // Up puts the mover before its anchor, so the leaf order is now second, first, the reverse of
  // what the join with Down gave.
  rig.run(command_of(CommandVariant::MovePane, {second, first, proto::Dir::Up}));
  ASSERT_EQ(rig.squad().tabs.size(), 1u);
  EXPECT_EQ(tree::leaves(rig.squad().tabs[0].root), (std::vector<uint64_t>{second, first}));
  EXPECT_EQ(rig.view_tab().id, rig.squad().tabs[0].id) << "the viewer of the emptied tab is moved";
}

// One rig runs through the life of two tabs, so each step starts from the order and the view that
// the step before it left.
TEST(MuxCommands, TabsAreCreatedSelectedRenamedReorderedMovedAndClosed) {
  CommandRig rig;
  const uint64_t t1 = rig.view_tab().id;
  rig.run(command_of(CommandVariant::NewTab));
  // The new tab appears only after the core has been pumped, so its id cannot be read straight
  // after the command.
  ASSERT_TRUE(rig.until([&] { return rig.squad().tabs.size() == 2; }));
  const uint64_t t2 = rig.squad().tabs[1].id;
  EXPECT_EQ(rig.view_tab().id, t2) << "a new tab is shown";
  // The view is on the last of two tabs, so next wraps round to the first. The previous command
  // then wraps the other way, from the first to the last.
  rig.run(command_of(CommandVariant::NextTab));
  EXPECT_EQ(rig.view_tab().id, t1);
  rig.run(command_of(CommandVariant::PrevTab));
  EXPECT_EQ(rig.view_tab().id, t2);
  // Each raw name is paired with what is stored. Control characters are removed, the ends trimmed
  // and the rest cut at 32 characters; a name with nothing left is stored as none. Trimming has to
  // follow the removal: in the last row the space before the control \xc2\x85 would otherwise stay
  // at the end. The two bytes of the accented letter are kept together.
  const struct {
    std::string raw;
    std::optional<std::string> stored;
  } names[] = {{"  api\x01\x7f ", "api"},
               {std::string(40, 'x'), std::string(32, 'x')},
               {"\x1b\t \x02", std::nullopt},
               {"caf\xc3\xa9 \xc2\x85", "caf\xc3\xa9"}};
  for (const auto& n : names) {
    rig.run(command_of(CommandVariant::RenameTab, {t1, n.raw}));
    EXPECT_EQ(rig.squad().tabs[0].name, n.stored) << n.raw;
  }
  rig.run(command_of(CommandVariant::ReorderTab, {rig.squad().id, t2, int64_t{-5}}));
  EXPECT_EQ(rig.squad().tabs[0].id, t2) << "clamped to the first place";
  EXPECT_EQ(rig.view_tab().id, t2) << "the active tab stays active where it went";
  (void)rig.take();
  rig.run(command_of(CommandVariant::SelectTab, {uint64_t{777}}));
  // The workspace named here does not hold t2, although the tab itself exists. The notice reports
  // that mismatch instead of calling the tab unknown.
  rig.run(command_of(CommandVariant::ReorderTab, {uint64_t{999}, t2, int64_t{1}}));
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"no such tab", "tab moved to another workspace"}));
  // Closing the viewed tab closes its pane and shows the other.
  const size_t panes = rig.core.pane_count();
  // Without fields the command closes the viewed tab, which is t2 at this point. It returns false
  // because t1 is left and the session goes on.
  EXPECT_FALSE(rig.run(command_of(CommandVariant::CloseTab)));
  EXPECT_EQ(rig.squad().tabs.size(), 1u);
  EXPECT_EQ(rig.core.pane_count(), panes - 1);
  EXPECT_EQ(rig.view_tab().id, t1);
  (void)rig.take();
  // With a single tab there is nothing to wrap to, so the command answers with a notice instead of
  // silently selecting the same tab again.
  rig.run(command_of(CommandVariant::NextTab));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"no other tab"});
}

// The test follows the set of workspaces from one to two, down to one by a tab move, up to two
// again and finally to none, which is the point where a command returns true.
TEST(MuxCommands, WorkspacesAreCreatedTrimmedRefusedOnAClashAndTheLastRemovalEndsTheSession) {
  CommandRig rig;
  rig.run(command_of(CommandVariant::NewSquad, {std::string("  api  "), proto::Value()}));
  ASSERT_TRUE(rig.until([&] { return rig.core.workspaces().squads.size() == 2; }));
  const uint64_t api_id = rig.core.workspaces().squads[1].id;
  EXPECT_EQ(rig.core.workspaces().squads[1].name, "api");
  EXPECT_EQ(rig.core.clients().front().view_squad, api_id);
  (void)rig.take();
  // Four commands follow and three notices are expected. The silent one is the rename of "api" to
  // the name it already has, since a workspace does not clash with itself. A name of blanks is
  // trimmed to nothing and counts as missing.
  rig.run(command_of(CommandVariant::NewSquad, {std::string("api"), proto::Value()}));
  rig.run(command_of(CommandVariant::NewSquad, {std::string("   "), proto::Value()}));
  rig.run(command_of(CommandVariant::RenameSquad, {rig.squad().id, std::string("api")}));
  rig.run(command_of(CommandVariant::RenameSquad, {api_id, std::string("api")}));
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"name taken", "name required", "name taken"}));
  // The tab of the first workspace moves into "api", which shows it; its old workspace is gone with it.
  const uint64_t moved = rig.core.workspaces().squads[0].tabs[0].id;
  // The tab is brought into view before it moves, so the checks below can show that the client
  // follows it into the other workspace.
  rig.run(command_of(CommandVariant::SelectTab, {moved}));
  rig.run(command_of(CommandVariant::MoveTab, {moved, api_id}));
  // The moved tab was the sole tab of its workspace, and a workspace left without tabs is removed.
  // The count falls from 2 to 1 while "api" grows to two tabs.
  ASSERT_EQ(rig.core.workspaces().squads.size(), 1u);
  EXPECT_EQ(rig.core.workspaces().squads[0].tabs.size(), 2u);
  EXPECT_EQ(rig.core.clients().front().view_squad, api_id);
  EXPECT_EQ(rig.core.clients().front().view_tab, moved);
  rig.run(command_of(CommandVariant::NewSquad, {std::string("web"), proto::Value()}));
  ASSERT_TRUE(rig.until([&] { return rig.core.workspaces().squads.size() == 2; }));
  const uint64_t web = rig.core.workspaces().squads[1].id;
  // The order becomes web, api. Removing "api", the workspace in view until "web" was made, must
  // then leave the client on the one that remains.
  rig.run(command_of(CommandVariant::MoveSquad, {web, int64_t{-9}}));
  EXPECT_EQ(rig.core.workspaces().squads.front().id, web) << "clamped to the first place";
  EXPECT_FALSE(rig.run(command_of(CommandVariant::RemoveSquad, {api_id})));
  EXPECT_EQ(rig.core.clients().front().view_squad, web) << "the viewer is moved to a workspace that exists";
  // This goes straight to the core and not through run(), so the value checked is the answer of
  // this one command and the rig's sticky flag is left alone.
  EXPECT_TRUE(rig.core.command(1, command_of(CommandVariant::RemoveSquad, {web})));
  EXPECT_TRUE(rig.core.workspaces().squads.empty());
  EXPECT_EQ(rig.core.pane_count(), 0u);
}

// A member can be dismissed only when its workspace exists and it is marked as a tombstone. The
// outcome is checked in the notices, in the store and in the core's own table.
TEST(MuxCommands, DismissingTakesOnlyATombstonedMemberOutOfItsWorkspace) {
  CommandRig rig;
  auto& live = rig.core.workspaces().squads.front();
  // The store row written below is also called "ws", and the helper that reads the store back
  // finds the row by that name.
  live.name = "ws";
  const uint64_t squad = live.id;
  rig.core.record_worker_pane(rig.view_tab().focus, "w1", "/r");
  // Another writer tombstoned one member and left another live.
  auto member = [](std::string id, bool tomb) {
    squad_store::StoredMember m;
    m.attach_id = std::move(id);
    m.tombstone = tomb;
    return m;
  };
  // The two members go into the store without passing through the core. The reload that follows is
  // what brings them into the core's own table before the cases run.
  ASSERT_TRUE(squad_store::upsert_with_generations(nullptr, "ws", "", live.origins,
                                                   {member("0000000a", true), member("0000000b", false)}));
  (void)rig.core.reload_members_from_store();
  (void)rig.take();
  // The store is loaded again on each call, so a case checks what was written out and not what the
  // core remembers.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& row : squad_store::load().squads)
      if (row.name == "ws")
        for (const auto& m : row.members) out.push_back(m.attach_id);
    return out;
  };
  struct Case {
    uint64_t squad;
    std::string attach_id;
    std::vector<std::string> notices;
    std::vector<std::string> stored;
  };
  // The order matters, as each case starts from what the one before it left. The third removes the
  // tombstone, and the fourth repeats the same request to show that a member already gone is
  // refused. The id squad + 99 belongs to no workspace.
  const Case cases[] = {
      {squad + 99, "0000000a", {"no such workspace"}, {"0000000a", "0000000b"}},
      {squad, "0000000b", {"no such tombstoned member"}, {"0000000a", "0000000b"}},
      {squad, "0000000a", {}, {"0000000b"}},
      {squad, "0000000a", {"no such tombstoned member"}, {"0000000b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attach_id);
    rig.run(command_of(CommandVariant::DismissMember, {c.squad, c.attach_id}));
    EXPECT_EQ(rig.notices(), c.notices);
    EXPECT_EQ(ids(), c.stored);
  }
  // The core's own table must agree with the store after the dismissal: the tombstone is gone from
  // both and the live member remains.
  ASSERT_EQ(rig.core.members().squad_members.at(squad).size(), 1u);
  EXPECT_EQ(rig.core.members().squad_members.at(squad).front().attach_id, "0000000b");
}

// Two kinds of nothing are kept apart here: a command from a client id that was never attached,
// and a command from a real client that is refused with a reason.
TEST(MuxCommands, ACommandOfAnUnknownClientDoesNothingAndRefusalsSayWhy) {
  CommandRig rig;
  (void)rig.take();
  // Client 42 is not attached. Both calls must return false, since a close accepted from it would
  // take away the only tab and end the session.
  EXPECT_FALSE(rig.core.command(42, command_of(CommandVariant::NewTab)));
  EXPECT_FALSE(rig.core.command(42, command_of(CommandVariant::CloseTab)));
  EXPECT_EQ(rig.squad().tabs.size(), 1u);
  // A refused arm says why in one notice.
  struct Unbuilt {
    proto::Command cmd;
    std::string notice;
  };
  for (const auto& u : std::vector<Unbuilt>{
           {command_of(CommandVariant::ToggleDiffPane, {std::string("ghost"), proto::Value()}),
            "no worktree to diff for this row"},
           {command_of(CommandVariant::ClosePortal, {uint64_t{1}}), "pane 1 is not a portal seat"},
       }) {
    rig.run(u.cmd);
    EXPECT_EQ(rig.notices(), std::vector<std::string>{u.notice});
  }
  // The view's own pane: nothing selected and no finished command to copy; a repaint of it and of no pane.
  const uint64_t pane = rig.view_tab().focus;
  // Four commands are sent before one look, so the notices must come in the order of sending. A
  // null pane in the repaint request stands for the focused pane, which is why its notice carries
  // that pane's id.
  rig.run(command_of(CommandVariant::CopySelection));
  rig.run(command_of(CommandVariant::RedrawPane, {proto::Value()}));
  rig.run(command_of(CommandVariant::RedrawPane, {uint64_t{999}}));
  rig.run(command_of(CommandVariant::SelectSquad, {uint64_t{999}}));
  EXPECT_EQ(rig.notices(),
            (std::vector<std::string>{"nothing selected", "pane " + std::to_string(pane) + " repaint requested",
                                      "999: no such pane", "no such workspace"}));
}

// What the agent row menu and its confirmations send is served: each command
// for a row that is not there is refused for that reason, never as unbuilt, so
// no confirmation the client asks for ends in "not built yet".
TEST(MuxCommands, TheRowMenusConfirmedCommandsAreServed) {
  CommandRig rig;
  (void)rig.take();
  const proto::Value none;
  // Each command names an agent, pane, member or workspace that does not exist, so it can be
  // answered without starting work. The two removals differ in whether a pane id is given and in
  // the final flag.
  const std::vector<proto::Command> sent = {
      command_of(CommandVariant::StopAgent, {std::string("ghost"), none, none}),
      command_of(CommandVariant::RemoveAgent, {std::string("ghost"), none, none, false}),
      command_of(CommandVariant::RemoveAgent, {std::string("ghost"), none, uint64_t{999}, true}),
      command_of(CommandVariant::RenameAgent, {std::string("ghost"), std::string("spirit")}),
      command_of(CommandVariant::StopExternal, {std::string("../x"), std::string("ghost")}),
      command_of(CommandVariant::RemoveExternal, {std::string("../x"), std::string("ghost")}),
      command_of(CommandVariant::DismissMember, {uint64_t{999}, std::string("0000000a")}),
      command_of(CommandVariant::RemoveSquad, {uint64_t{999}}),
  };
  for (const auto& c : sent) {
    // The trace puts the command's name into a failure message, which would otherwise not show
    // which entry of the list was being sent.
    SCOPED_TRACE(proto::variant_name(c.variant));
    rig.run(c);
    const auto notices = rig.notices();
    // Exactly one notice is required: a command dropped in silence would fail here just like one
    // that answered twice.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices.front().starts_with("not built yet")) << notices.front();
  }
  EXPECT_EQ(rig.squad().tabs.size(), 1u);
}

// Fields not set here keep their defaults. That is why the JSON expected below has an empty slug,
// and a pane_id only where the core added one.
proto::BacklogCard card(std::string id, proto::CardState state) {
  proto::BacklogCard c;
  c.id = std::move(id);
  c.priority = "p2";
  c.state = state;
  return c;
}

// The backlog field of the last layout the client was sent.
std::optional<std::vector<std::string>> sent_backlog(CommandRig& rig) {
  // Two empty answers are kept apart. No value means that no layout was sent at all, while an
  // empty list means that a layout came with an empty backlog.
  std::optional<std::vector<std::string>> out;
  for (const auto& m : rig.take()) {
    if (m.variant != ServerVariant::Layout) continue;
    // Each layout starts the list again, so entries do not pile up over several layouts and the
    // last one wins.
    out.emplace();
    for (const auto& v : std::get<proto::List>(m.get("backlog")->data).items)
      out->push_back(std::get<proto::RawJson>(v.data).text);
  }
  return out;
}

// The core keeps the queue as published and adds the pane to the copy it sends. Verbs are checked
// against that kept queue by exact node id.
TEST(MuxCommands, BacklogVerbsAreTestedAgainstTheQueueAndTheQueueTravelsInTheLayout) {
  CommandRig rig;
  (void)rig.take();
  const uint64_t pane = rig.view_tab().focus;
  // The pane's node is set by hand to match the second card. The core uses this match to place the
  // card on the pane.
  rig.core.panes().at(pane).node = "n2";
  rig.core.publish_backlog({card("n1", proto::CardState::Ready), card("n2", proto::CardState::InFlight)});
  // The in-flight card is placed on the pane working its node, on the copy sent.
  EXPECT_EQ(sent_backlog(rig), (std::vector<std::string>{
                                   R"({"id":"n1","slug":"","priority":"p2","state":"Ready"})",
                                   R"({"id":"n2","slug":"","priority":"p2","state":"InFlight","pane_id":)" +
                                       std::to_string(pane) + "}"}));
  // The kept card must stay without a pane. The queue published again below is then equal to the
  // stored one, and no new layout is due.
  EXPECT_FALSE(rig.core.backlog()[1].pane_id);
  // The same queue again sends nothing new.
  rig.core.publish_backlog(rig.core.backlog());
  EXPECT_EQ(sent_backlog(rig), std::nullopt);
  // A verb travels as a tagged value: the number of the enum member and an empty field list. The
  // notices are read straight after the command, without pumping the core.
  const auto verb = [&](std::string node, proto::BacklogVerb v) {
    rig.run(command_of(CommandVariant::BacklogVerb,
                       {std::move(node), proto::Tagged{static_cast<uint16_t>(v), {}}}));
    return rig.notices();
  };
  EXPECT_EQ(verb("gone", proto::BacklogVerb::Defer), std::vector<std::string>{"gone: no longer in the backlog"});
  // Node ids are matched case for case. The queue holds "n1", so "N1" counts as a card that has
  // gone.
  EXPECT_EQ(verb("N1", proto::BacklogVerb::RankTop), std::vector<std::string>{"N1: no longer in the backlog"});
  // An emptied queue is written as an empty list.
  rig.core.publish_backlog({});
  EXPECT_EQ(sent_backlog(rig), std::vector<std::string>{});
}

// A board replaces the previous one as a whole. The second, empty board shows that no part of the
// first one lingers.
TEST(MuxCommands, TheBoardReadersBoardReplacesAllSixPartsAndTravelsInTheLayout) {
  CommandRig rig;
  (void)rig.take();
  // The parts are given by position: cards, lanes with their counts, claims, pull request numbers,
  // sessions and the stale mark. The lane "Next" has a count of 0 and must still be sent.
  msg::Backlog b{{card("n1", proto::CardState::Ready)}, {{"Now", 1}, {"Next", 0}}, {{"n1", "s1"}}, {{"n1", 7}},
                 {{"n1", "sess"}}, true};
  rig.core.apply_backlog(b);
  // The checks sit inside a loop over the messages and would pass without running if no layout
  // came. The flag turns a missing layout into a failure.
  bool seen = false;
  for (const auto& m : rig.take()) {
    if (m.variant != ServerVariant::Layout) continue;
    seen = true;
    EXPECT_EQ(std::get<proto::List>(m.get("backlog")->data).items.size(), 1u);
    const auto& lanes = std::get<proto::List>(m.get("backlog_lanes")->data).items;
    ASSERT_EQ(lanes.size(), 2u);
    // On the wire a lane is a list of two values, its name and then its count.
    const auto& first = std::get<proto::List>(lanes[0].data).items;
    EXPECT_EQ(std::get<std::string>(first[0].data), "Now");
    EXPECT_EQ(std::get<uint64_t>(first[1].data), 1u);
    EXPECT_TRUE(std::get<bool>(m.get("backlog_stale")->data));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(rig.core.backlog().size(), 1u);
  // These three maps are read from the core, as the loop above looks at the cards, lanes and stale
  // mark of the layout alone.
  EXPECT_EQ(rig.core.backlog_board().claims, (std::map<std::string, std::string>{{"n1", "s1"}}));
  EXPECT_EQ(rig.core.backlog_board().prs, (std::map<std::string, std::uint64_t>{{"n1", 7}}));
  EXPECT_EQ(rig.core.backlog_board().sessions, (std::map<std::string, std::string>{{"n1", "sess"}}));
  // An empty board replaces everything: the lists are written empty and the mark cleared.
  rig.core.apply_backlog({});
  bool cleared = false;
  for (const auto& m : rig.take()) {
    if (m.variant != ServerVariant::Layout) continue;
    cleared = true;
    EXPECT_TRUE(std::get<proto::List>(m.get("backlog")->data).items.empty());
    EXPECT_TRUE(std::get<proto::List>(m.get("backlog_lanes")->data).items.empty());
    EXPECT_FALSE(std::get<bool>(m.get("backlog_stale")->data));
  }
  EXPECT_TRUE(cleared);
  EXPECT_TRUE(rig.core.backlog_board().claims.empty());
}

// Each case ends in one PeekBody, even when the child prints nothing useful, hangs or cannot be
// started. The reason then takes the place of the lines, so a client waiting for an answer gets
// one.
TEST(MuxCommands, PeekRunsTheAgentsVerbInTheBackgroundAndAnswersWithTheRequestsSeq) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // what the stand-in prints
    std::map<std::string, std::optional<std::string>> knobs;
    std::vector<std::string> lines;
  };
  // Output made up of blanks is replaced by one fixed line. A child that hangs is given up after 5
  // seconds, and a program that does not exist gets a message of its own, so a failure to start is
  // not taken for an idle agent.
  const std::vector<Case> cases = {
      {"lines", "one\ntwo\n", {}, {"one", "two"}},
      {"blank", " \n", {}, {"no activity yet"}},
      {"hang", std::nullopt, {{"FAKE_JIV_PEEK_HANG", "1"}}, {"peek timed out (5s)"}},
      {"missing", std::nullopt, {{"JIV_BIN", "/nonexistent/jiv"}}, {"peek unavailable (jiv not on server PATH?)"}},
  };
  for (const auto& c : cases) {
    jiv::testing::JivStandIn stand_in;
    jiv::testing::EnvScope knobs(c.knobs);
    // The answer and the call log of the previous case are cleared. A case without an answer would
    // otherwise find the old one.
    std::filesystem::remove_all(jiv::testing::tree() / "fake");
    if (c.answer) jiv::testing::write_file(jiv::testing::tree() / "fake" / "answers" / "peek", *c.answer);
    CommandRig rig;
    (void)rig.take();
    // The second field is the request's sequence number. It has to come back unchanged in the
    // answer, together with the agent's name.
    rig.run(command_of(CommandVariant::PeekAgent, {std::string("alpha"), uint64_t{7}}));
    std::optional<proto::ServerMsg> body;
    // The wait of 15 seconds must stay well above the 5 second limit of the peek itself, or the
    // hanging case would time out in the test first.
    ASSERT_TRUE(rig.until(
        [&] {
          for (auto& m : rig.take())
            if (m.variant == ServerVariant::PeekBody) body = m;
          return body.has_value();
        },
        15s))
        << c.name;
    EXPECT_EQ(std::get<uint64_t>(body->fields[0].data), 7u) << c.name;
    EXPECT_EQ(std::get<std::string>(body->fields[1].data), "alpha") << c.name;
    std::vector<std::string> lines;
    for (const auto& v : std::get<proto::List>(body->fields[2].data).items)
      lines.push_back(std::get<std::string>(v.data));
    EXPECT_EQ(lines, c.lines) << c.name;
    if (std::string(c.name) == "lines") {
      // The call log shows the arguments the child was given. The "--" before the name marks the
      // end of the options, so a name starting with a dash would not be read as one.
      const std::string calls = jiv::testing::read_file(jiv::testing::tree() / "fake" / "calls.jsonl");
      EXPECT_NE(calls.find(R"("agents","peek","-n","20","--","alpha")"), std::string::npos) << calls;
    }
  }
}

// A session of two workspaces built by hand (no panes run): "api" with the tabs
// main (3), an unnamed one (7) and logs (9); an unnamed one at /x/web with logs
// (11) and an unnamed one (12).
struct TabSession {
  // Members are built in the order they are declared, and the core takes this pointer, so it has
  // to come first.
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
  TabSession() {
    auto& ws = core.workspaces();
    // Each tab is one leaf, and its pane id is ten times the tab id. These ids are just numbers in
    // the tree; no pane stands behind them.
    const auto tab = [](uint64_t id, std::optional<std::string> name, uint64_t pane) {
      tree::Tab t;
      t.root = tree::Node::leaf(pane);
      t.id = id;
      t.name = std::move(name);
      t.focus = pane;
      return t;
    };
    // A workspace is created with its first tab and the others are appended in order. A tab's
    // ordinal is its position counted from 1, so tab 7 has ordinal 2 and tab 9 has ordinal 3.
    ws.add_squad(1, {"/x/api"}, "api", tab(3, "main", 30));
    ws.squad(1)->tabs.push_back(tab(7, std::nullopt, 70));
    ws.squad(1)->tabs.push_back(tab(9, "logs", 90));
    ws.add_squad(2, {"/x/web"}, std::nullopt, tab(11, "logs", 110));
    ws.squad(2)->tabs.push_back(tab(12, std::nullopt, 120));
    ws.active = 1;
  }
};

// An answer is turned into one line, so a table can compare errors and locations alike. An error
// gives its code and message, a location the tab id and ordinal; another kind of message becomes
// "other" and fails the comparison readably.
std::string answer_text(const proto::ServerMsg& m) {
  if (m.variant == ServerVariant::Err)
    return "Err " + std::to_string(std::get<uint64_t>(m.fields[0].data)) + " " +
           std::get<std::string>(m.fields[1].data);
  if (m.variant == ServerVariant::TabLocation)
    return "tab " + std::to_string(std::get<uint64_t>(m.fields[2].data)) + " ordinal " +
           std::to_string(std::get<uint64_t>(m.fields[4].data));
  return "other";
}

TEST(MuxTabs, TabWhereResolvesEachSelectorFormAcrossWorkspaces) {
  TabSession t;
  // An empty registry is one that was read and holds no agents. It differs from the null pointer
  // used at the end, which stands for a registry that could not be read.
  const std::vector<mux_agents::RegistryAgent> rows;
  // The second workspace has no name of its own and is still found as "web", the last part of its
  // directory /x/web.
  const proto::PaneTarget any{proto::PaneTarget::CurrentRoute{}}, web{proto::PaneTarget::SquadName{"web"}};
  // A bare number is tried as an ordinal and as an id. "3" is both the third tab of api, id 9, and
  // the tab with id 3, so it is ambiguous. "12" is no ordinal here and is taken as an id. "2" is
  // no id, but a second tab exists in both workspaces. An unnamed tab is listed as a middle dot
  // and its ordinal.
  const struct {
    proto::PaneTarget target;
    std::string sel, want;
  } cases[] = {
      {any, "ordinal:x", R"(Err 4 ordinal: needs a number, got "x")"},
      {any, "id:", R"(Err 4 id: needs a number, got "")"},
      {any, "ordinal:0", "Err 4 tab ordinal starts at 1"},
      {any, "id:7", "tab 7 ordinal 2"},
      {any, "name:main", "tab 3 ordinal 1"},
      {any, "nope", "Err 8 no tab named nope"},
      {any, "logs",
       "Err 4 selector \"logs\" matches 2 workspaces:\nworkspace=api tab=logs tab_id=9\nworkspace=web tab=logs "
       "tab_id=11"},
      {web, "logs", "tab 11 ordinal 1"},
      {any, "3",
       "Err 4 bare number 3 is ambiguous: workspace=api tab=logs tab_id=9 as an ordinal, workspace=api tab=main "
       "tab_id=3 as an id; use ordinal:3 or id:3"},
      {any, "12", "tab 12 ordinal 2"},
      {any, "2",
       "Err 4 selector \"2\" matches 2 workspaces:\nworkspace=api tab=\u00b72 tab_id=7\nworkspace=web "
       "tab=\u00b72 tab_id=12"},
      {any, "99", "Err 8 no tab at ordinal 99 and no tab with id 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(t.core.tab_where(c.target, 1, c.sel, &rows)), c.want) << c.sel;
  // The name "main" would resolve to tab 3, yet without a readable registry the request is refused
  // before that answer is given.
  EXPECT_EQ(answer_text(t.core.tab_where(any, 1, "main", nullptr)), "Err 7 agent registry unavailable");
}

// Closing a tab looks for workers bound to its panes. The last case closes by force without a
// registry, which shows that force skips this check altogether.
TEST(MuxTabs, ACloseIsRefusedForALiveWorkerOrAnUnreadableRegistryUnlessForced) {
  TabSession t;
  const proto::PaneTarget api{proto::PaneTarget::SquadId{1}};
  const proto::TabSel logs{proto::TabSel::Kind::Name, 0, "logs"};
  // The row is bound to pane 90 in session "dev". Those are the core's own session name and the
  // single pane of the tab "logs", so the row falls inside the tab being closed.
  const auto row = [](agents_view::Liveness l, std::optional<std::string> jiv_id) {
    mux_agents::RegistryAgent r;
    r.name = "ann";
    r.jiv_id = std::move(jiv_id);
    r.mux = agents_view::MuxBinding{"dev", 90};
    r.liveness = l;
    return r;
  };
  // The result is folded into one string, either "closed" or the error code and message. The
  // lambda really does close the tab once nothing protects it, so the order of the calls below
  // matters.
  const auto refused = [&](const std::vector<mux_agents::RegistryAgent>* rows) {
    auto r = t.core.tab_close(api, 1, logs, false, rows);
    return r ? std::string("closed") : std::to_string(r.error().code) + " " + r.error().message;
  };
  EXPECT_EQ(refused(nullptr), "7 agent registry unavailable");
  // A worker whose state could not be measured protects its tab like a live one. The message names
  // the worker by its jiv_id when there is one and by its name otherwise.
  const std::vector<mux_agents::RegistryAgent> live = {row(agents_view::Liveness::Alive, "j-1")},
                                               unmeasured = {row(agents_view::Liveness::Unmeasured, std::nullopt)};
  EXPECT_EQ(refused(&live), "4 tab contains protected worker(s): pane 90 jiv_id=j-1 liveness=Alive");
  EXPECT_EQ(refused(&unmeasured), "4 tab contains protected worker(s): pane 90 worker=ann liveness=Unmeasured");
  EXPECT_EQ(t.core.workspaces().squad(1)->tabs.size(), 3u) << "a refused close changes nothing";
  const std::vector<mux_agents::RegistryAgent> dead = {row(agents_view::Liveness::Dead, "j-1")};
  EXPECT_EQ(refused(&dead), "closed") << "a dead worker protects nothing";
  auto forced = t.core.tab_close(api, 1, proto::TabSel{proto::TabSel::Kind::Name, 0, "main"}, true, nullptr);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->panes, std::vector<uint64_t>{30});
  // The close leaves tab 7 in this workspace and both tabs of the other one, so the session does
  // not end.
  EXPECT_FALSE(forced->ends_session);
  // Three tabs less "logs", closed with the dead worker, less "main", closed by force, leaves one.
  EXPECT_EQ(t.core.workspaces().squad(1)->tabs.size(), 1u);
}

TEST(MuxTabs, ReorderClampsKeepsTheActiveTabAndTheListingMarksExactlyOne) {
  TabSession t;
  // A false return says that nothing changed. Tab 9 is already the last of three, so a further
  // move has no effect.
  EXPECT_FALSE(t.core.reorder_tab(1, 9, 5)) << "the last tab cannot move further";
  // The active tab is kept as an index, not as an id. Index 1 is tab 7, and when that tab moves to
  // the front the index has to change to 0 with it.
  t.core.workspaces().squad(1)->active_tab = 1;
  EXPECT_TRUE(t.core.reorder_tab(1, 7, -1));
  const auto& tabs = t.core.workspaces().squad(1)->tabs;
  EXPECT_EQ(tabs[0].id, 7u);
  EXPECT_EQ(t.core.workspaces().squad(1)->active_tab, 0u) << "the moved active tab stays active";
  // Index 8 lies beyond the three tabs. The listing still has to mark one as active and takes the
  // last, so a client finds an active tab even when the index is stale.
  t.core.workspaces().squad(1)->active_tab = 8;
  auto listed = t.core.tab_ls(proto::PaneTarget{proto::PaneTarget::CurrentRoute{}}, 1);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->back().active);
  EXPECT_FALSE(listed->front().active);
  EXPECT_EQ(t.core.tab_area(7), (std::pair<uint16_t, uint16_t>{24, 80})) << "no viewer and no memory";
  // The current route has no meaning without a workspace to start from, so the listing returns an
  // error and not an empty list.
  auto none = t.core.tab_ls(proto::PaneTarget{proto::PaneTarget::CurrentRoute{}}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no target workspace");
}

TEST(MuxTabs, NamesAreCleanedOfControlsTrimmedAndCutAt32Characters) {
  // The literal is cut into pieces because a hex escape takes in every hex digit after it: "\x01b"
  // would be read as the single character 0x1b, not as a control followed by the letter b.
  EXPECT_EQ(sanitize_name("  a\x01"
                          "b\x7f\xc2\x9f"
                          "c  "),
            "abc");
  EXPECT_EQ(sanitize_name(std::string(40, 'n')), std::string(32, 'n'));
  // A lone \xc3 starts a two-byte character that never follows. Each such byte is kept and counts
  // as one character, so 33 of them are cut to 32.
  EXPECT_EQ(sanitize_name(std::string(33, '\xc3')), std::string(32, '\xc3')) << "invalid bytes count as one";
  EXPECT_EQ(clean_tab_name(std::string("\t\x1b ")), std::nullopt);
  EXPECT_EQ(clean_tab_name(std::nullopt), std::nullopt);
  // A leading plus is accepted as part of a number, while "-4" is no valid number and falls back
  // to being a name.
  EXPECT_EQ(*parse_tab_selector("+4"), (TabSelector{TabSelector::Kind::Bare, 4, {}}));
  EXPECT_EQ(parse_tab_selector("-4")->kind, TabSelector::Kind::Name);
  // An empty name after the prefix is parsed without error, unlike an empty number after "id:",
  // which the table above shows refused.
  EXPECT_EQ(parse_tab_selector("name:")->name, "");
  // The number is larger than 64 bits can hold, the limit being 18446744073709551615. It is
  // refused and not wrapped round to some other id.
  EXPECT_FALSE(parse_tab_selector("id:99999999999999999999"));
}


// The agent verbs: the rig's rows come from a registry fixture handed to the
// Core as the rows feed would, and the children are the stand-ins.
struct VerbRig : CommandRig {
  // The directory is emptied for each rig, so calls.jsonl holds the calls of this rig alone.
  // Prepared answers must therefore be written after the rig exists, or they would be deleted
  // here.
  VerbRig() {
    std::filesystem::remove_all(fake());
    core.set_agents_program([] { return jiv::testing::fake_bin("jiv-agents").string(); });
  }
  static std::filesystem::path fake() { return jiv::testing::tree() / "fake"; }
  static void answer(const std::string& name, const std::string& text) {
    jiv::testing::write_file(fake() / "answers" / name, text);
  }
  static mux_agents::RegistryAgent row(std::string name, std::optional<std::string> hsid = std::nullopt) {
    mux_agents::RegistryAgent r;
    r.name = std::move(name);
    r.harness_session_id = std::move(hsid);
    return r;
  }
  // The notices of a client (this rig's own by default) until `count` came.
  std::vector<std::string> notices_until(size_t count, const std::shared_ptr<Outbox>& of = nullptr) {
    // The outbox is drained on each poll and other messages are dropped on the way. The list can
    // hold more than count when several notices come at once. After 20 seconds it returns what it
    // has, and the caller's comparison reports what is missing.
    std::vector<std::string> got;
    const auto& from = of ? of : box;
    until(
        [&] {
          for (auto step = from->next(); step.kind != Outbox::Step::Kind::wait && step.kind != Outbox::Step::Kind::stop;
               step = from->next())
            if (step.kind == Outbox::Step::Kind::message && step.msg.variant == ServerVariant::Notice) got.push_back(std::get<std::string>(step.msg.fields[0].data));
          return got.size() >= count;
        },
        20s);
    return got;
  }
  // As a member, this scope starts after the base class has built the core and ends before the
  // core is destroyed. The body of the constructor already runs with these variables set.
  jiv::testing::EnvScope env{{{"JIV_FAKE_DIR", fake().string()},
                              {"JIV_BIN", jiv::testing::fake_bin("jiv").string()},
                              {"JIV_FAKE_LOG_ENV", "JIV_CALLER_KIND"}}};
};

// A null value fills the place of an optional field that is left out. It cannot be omitted,
// because fields are matched by position.
proto::Value none() { return proto::Value(); }

// Each refusal here is decided inside the server, so its notice is there as soon as the command
// returns and no child process is needed.
TEST(MuxAgentVerbs, RefusalsAreNoticedAtOnceAndRunNothing) {
  VerbRig rig;
  (void)rig.take();
  // Two rows share the label "twin" and differ in their session, so the label alone cannot pick
  // one. "ada" has no session and is found by its label.
  rig.core.set_agent_rows({VerbRig::row("twin", "s-1"), VerbRig::row("twin", "s-2"), VerbRig::row("ada")});
  const std::string shown = Core::pane_row_label(rig.core.panes().begin()->second);
  const uint64_t pane = rig.core.panes().begin()->first;
  struct Case {
    proto::Command cmd;
    std::string notice;
  };
  const std::string searched = "searched the registry by session id and by label";
  // The order of the checks shows in the cases. A bad label is refused before the agent is looked
  // up, as "ghost" with "'lead" gets the label notice, while "ghost" with the valid "bea" reaches
  // the lookup. An apostrophe is allowed but not in first place. A label of 65 letters is one over
  // its limit, and a message of 401 characters is too long. Giving a pane id adds the pane table
  // to the places searched.
  const std::vector<Case> cases = {
      {command_of(CommandVariant::StopAgent, {std::string("ghost"), none(), none()}),
       "no such agent: ghost - " + searched + "; nothing answered"},
      {command_of(CommandVariant::RemoveAgent, {std::string("ghost"), none(), pane, false}),
       "no such agent: ghost - " + searched + ", and the pane table by pane id " + std::to_string(pane) +
           " (it hosts a different label now); nothing answered"},
      {command_of(CommandVariant::StopAgent, {std::string("twin"), none(), none()}), "twin is ambiguous - use the CLI"},
      {command_of(CommandVariant::RenameAgent, {std::string("ada"), std::string(65, 'b')}),
       "label must be 1-64 letters, numbers, underscores, hyphens, or apostrophes"},
      {command_of(CommandVariant::RenameAgent, {std::string("ghost"), std::string("'lead")}),
       "label must be 1-64 letters, numbers, underscores, hyphens, or apostrophes"},
      {command_of(CommandVariant::RenameAgent, {std::string("ghost"), std::string("bea")}),
       "no such agent: ghost - " + searched + "; nothing answered"},
      {command_of(CommandVariant::RenameAgent, {shown, std::string("bea")}), "pane rows are not renamable"},
      {command_of(CommandVariant::MailAgent, {shown, std::string("hi")}), "pane rows are not renamable"},
      {command_of(CommandVariant::MailAgent, {std::string("ada"), std::string(" \n\t")}), "message is empty"},
      {command_of(CommandVariant::MailAgent, {std::string("ada"), std::string(401, 'a')}), "message too long"},
  };
  for (const auto& c : cases) {
    rig.run(c.cmd);
    EXPECT_EQ(rig.notices(), std::vector<std::string>{c.notice}) << proto::variant_name(c.cmd.variant);
  }
  EXPECT_FALSE(std::filesystem::exists(VerbRig::fake() / "calls.jsonl")) << "no child ran";
  // A task's empty line shows nothing; a line for a client that has gone reaches no one.
  rig.core.handle_msg(msg::Notice{1, ""});
  rig.core.handle_msg(msg::Notice{77, "stopped ada"});
  EXPECT_TRUE(rig.notices().empty());
}

// The first half runs each verb through a child and the second half applies stop and remove to a
// pane of the server itself. Each answer is awaited before the next command, so a notice belongs
// to exactly one verb.
TEST(MuxAgentVerbs, RowVerbsRunTheirChildAndAPaneTargetIsTheServersOwn) {
  VerbRig rig;
  (void)rig.take();
  rig.core.set_agent_rows({VerbRig::row("twin", "s-1"), VerbRig::row("twin", "s-2"), VerbRig::row("ada")});
  // What the child prints on a removal is repeated in brackets in the notice.
  VerbRig::answer("rm.out", "row removed\n");
  // The server counts the entries of the list and shows nothing else of them: three names become
  // "reaped 3".
  VerbRig::answer("reap.out", R"({"reaped":[{"name":"x"},{"name":"y"},{"name":"z"}]})");
  // By its session, the second of two rows of one label; its name goes to the child.
  rig.run(command_of(CommandVariant::StopAgent, {std::string("twin"), std::string("s-2"), none()}));
  EXPECT_EQ(rig.notices_until(1), std::vector<std::string>{"stopped twin"});
  rig.run(command_of(CommandVariant::RemoveAgent, {std::string("ada"), none(), none(), true}));
  EXPECT_EQ(rig.notices_until(1), std::vector<std::string>{"removed ada (row removed)"});
  rig.run(command_of(CommandVariant::RenameAgent, {std::string("ada"), std::string("bea")}));
  EXPECT_EQ(rig.notices_until(1), std::vector<std::string>{"renamed ada -> bea"});
  rig.run(command_of(CommandVariant::MailAgent, {std::string("ada"), std::string("line one\nline two")}));
  EXPECT_EQ(rig.notices_until(1), std::vector<std::string>{"mailed ada"});
  rig.run(command_of(CommandVariant::ReapAgents));
  // The first notice is sent when the reap starts and the second when the child has ended, so two
  // are awaited.
  EXPECT_EQ(rig.notices_until(2), (std::vector<std::string>{"reaping exited agents…", "reaped 3"}));
  const std::string calls = jiv::testing::read_file(VerbRig::fake() / "calls.jsonl");
  // Each pattern holds the whole argument list with its closing bracket, so an extra argument
  // would not match. The mail text shows that the line break is dropped without a space in its
  // place: "line one" and "line two" become "line oneline two".
  for (const char* argv : {R"(["stop","twin"])", R"(["rm","ada"])", R"(["rename","ada","--name","bea"])",
                           R"(["agents","mail","send","--from-name","mux-peek","--","ada","line oneline two"])",
                           R"(["reap","--json","--no-mux"])"})
    EXPECT_NE(calls.find(std::string(R"("argv":)") + argv), std::string::npos) << argv << "\n" << calls;

  // A label no row carries, with the id of a live pane that shows it: the server's own pane.
  const auto& [pane, entry] = *rig.core.panes().begin();
  const std::string shown = Core::pane_row_label(entry);
  rig.run(command_of(CommandVariant::StopAgent, {shown, none(), pane}));
  const auto stop = rig.notices();
  ASSERT_EQ(stop.size(), 1u);
  // The process id differs from run to run, so just the text before it is compared.
  EXPECT_EQ(stop[0].rfind("signalled " + shown + " (pid ", 0), 0u) << stop[0];
  EXPECT_TRUE(rig.run(command_of(CommandVariant::RemoveAgent, {shown, none(), pane, false})))
      << "removing the only pane ends the session";
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"removed " + shown + ": child stopped, pane closed"});
}

// The stops must not hold up the server or each other, and each answer must go to the client that
// asked.
TEST(MuxAgentVerbs, SixteenStopsRunAtOnceWhileTheServerKeepsAnsweringAndEachClientHearsItsOwn) {
  VerbRig rig;
  auto other = std::make_shared<Outbox>();
  // A second client attaches under id 2 with an outbox of its own, so the two sets of notices can
  // be read apart.
  rig.core.handle_msg(msg::Attach{"/r", "/r", other, 2, 24, 80});
  (void)rig.take();
  std::vector<mux_agents::RegistryAgent> rows;
  for (int i = 0; i < 16; ++i) rows.push_back(VerbRig::row("row" + std::to_string(i)));
  rig.core.set_agent_rows(rows);
  // Every child waits at the gate until the test opens it.
  const auto gate = VerbRig::fake() / "gate";
  // The gate is put into the environment before the children start, because they inherit it at
  // that moment.
  jiv::testing::EnvScope gated({{"FAKE_AGENTS_GATE", gate.string()}});
  // Even rows are stopped for client 1 and odd rows for client 2, which gives each client eight
  // answers.
  for (int i = 0; i < 16; ++i)
    rig.core.command(i % 2 ? 2 : 1, command_of(CommandVariant::StopAgent, {"row" + std::to_string(i), none(), none()}));
  // The children log their call and then wait at the closed gate. Sixteen entries therefore mean
  // that sixteen children are running together; if they ran one after another, the count would
  // stick at one.
  ASSERT_TRUE(rig.until([&] {
    const std::string calls = jiv::testing::read_file(VerbRig::fake() / "calls.jsonl");
    return jiv::text::find_all(calls, "\"stop\"").size() == 16;
  })) << "all sixteen children run at once";
  // Input and layout requests are answered while they wait.
  rig.run(command_of(CommandVariant::FocusDir, {proto::Dir::Left}));
  // This single notice also shows that none of the stops has been answered yet.
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"no pane in that direction"});
  rig.core.handle_msg(msg::Resize{1, 30, 100});
  bool laid_out = false;
  for (const auto& m : rig.take()) laid_out = laid_out || m.variant == ServerVariant::Layout;
  EXPECT_TRUE(laid_out);
  jiv::testing::write_file(gate, "");
  // Pumping the core for the first client also delivers to the second. Its notices wait in its own
  // outbox until the second call reads them.
  auto mine = rig.notices_until(8), theirs = rig.notices_until(8, other);
  // The children end in no fixed order, so both sides are sorted. The expected lists need it too:
  // as text, "row10" comes before "row2".
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> want_mine, want_theirs;
  for (int i = 0; i < 16; ++i) (i % 2 ? want_theirs : want_mine).push_back("stopped row" + std::to_string(i));
  std::sort(want_mine.begin(), want_mine.end());
  std::sort(want_theirs.begin(), want_theirs.end());
  EXPECT_EQ(mine, want_mine);
  EXPECT_EQ(theirs, want_theirs);
}

// The attach gesture with a portal: a seat opened with a real viewer, retuned
// to another row in the same place of the same tab, and closed by the operator.
TEST(MuxCommands, APortalSeatOpensRetunesInPlaceAndCloses) {
  CommandRig rig;
  (void)rig.take();
  auto locate = [](std::string name) {
    mux_agents::RegistryAgent r;
    r.name = std::move(name);
    r.harness = "shell";
    r.cwd = "/r";
    return r;
  };
  msg::AgentRows rows;
  rows.rows = {locate("look"), locate("other")};
  rig.core.apply_agent_rows(rows);
  // The placement is wrapped in a record as the command's second field. It is taken by value, so a
  // test can reuse one placement for several attaches.
  auto attach = [&](std::string id, proto::PanePlacement pl) {
    rig.run(command_of(CommandVariant::AttachAgent, {std::move(id), proto::Record(std::move(pl))}));
  };
  proto::PanePlacement seat2;
  seat2.portal = 2;
  attach("look", seat2);
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(2) > 0; }));
  EXPECT_EQ(rig.notices().back(), "thread pane -> look (portal 2)") << "a keeper's absence may be said first";
  // The seat is copied, because the retune below changes the entry and the old tab and pane are
  // needed for comparison.
  const auto first = rig.core.seats().portals.at(2);
  EXPECT_EQ(first.row_key, "look");
  const auto leaves_before = tree::leaves(rig.view_tab().root);

  attach("other", seat2);
  // The count is tested before at(), which would throw if the seat were absent at a moment when
  // the core is being pumped.
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(2) && rig.core.seats().portals.at(2).row_key == "other"; }));
  const auto second = rig.core.seats().portals.at(2);
  EXPECT_EQ(second.tab, first.tab) << "a retune keeps the seat's tab";
  EXPECT_NE(second.viewer_pane, first.viewer_pane);
  auto leaves_after = tree::leaves(rig.view_tab().root);
  // The new viewer's id is replaced by the old one, and then the whole leaf order is compared.
  // This proves that the position is the same and that no other pane moved.
  std::replace(leaves_after.begin(), leaves_after.end(), second.viewer_pane, first.viewer_pane);
  EXPECT_EQ(leaves_after, leaves_before) << "the new viewer takes the old one's place in the tree";
  EXPECT_FALSE(rig.core.panes().count(first.viewer_pane)) << "the old viewer ends";
  EXPECT_EQ(rig.notices().back(), "thread pane -> other (portal 2)") << "a keeper's absence may be said first";

  proto::PanePlacement fresh;
  fresh.portal_new = true;
  // A new seat is asked for, but the row is already on show in portal 2. The answer is a notice
  // and no second viewer is opened.
  attach("other", fresh);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"portal 2: already showing other"});

  // The command takes the id of the viewer's pane and not the number of the portal. The ordinary
  // pane tried next is refused for that reason.
  rig.run(command_of(CommandVariant::ClosePortal, {uint64_t{second.viewer_pane}}));
  EXPECT_FALSE(rig.core.seats().portals.count(2));
  EXPECT_FALSE(rig.core.panes().count(second.viewer_pane));
  const uint64_t last = rig.view_tab().focus;
  rig.run(command_of(CommandVariant::ClosePortal, {uint64_t{last}}));
  EXPECT_EQ(rig.notices(), (std::vector<std::string>{"portal 2 (other) closed: closed by operator",
                                                     "pane " + std::to_string(last) + " is not a portal seat"}));

  // Each seat change is journalled, the retune as the old row's closing and the new one's opening.
  ASSERT_TRUE(mux_journal::flush_agents_journal(10s));
  auto journal = event_store::query_events(mux_journal::pane_send_audit_events_path(),
                                           event_store::EventQuery::of_types({"portal_opened", "portal_closed"}));
  ASSERT_TRUE(journal);
  std::vector<std::string> seen;
  for (const auto& r : *journal) {
    auto j = json_text::parse(r.line);
    ASSERT_TRUE(j) << r.line;
    const auto& d = (*j)["data"];
    // A closing carries a cause and an opening does not, so the last word is the cause for one and
    // the portal number for the other. The refused request for a new seat leaves no entry.
    seen.push_back((*j)["type"].get<std::string>() + " " + d["row_key"].get<std::string>() + " " +
                   (d.contains("cause") ? d["cause"].get<std::string>() : std::to_string(d["portal"].get<int>())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"portal_opened look 2", "portal_closed look retune",
                                            "portal_opened other 2", "portal_closed other operator"}));
}

// A held seat (its pane a screen that runs no viewer) is filled only by the row it
// was stored with; the start-up receipt counts what was held.
TEST(MuxCommands, AHeldSeatStaysHeldWhenItsRowCarriesAnotherSession) {
  CommandRig rig;
  (void)rig.take();
  const uint64_t parked = rig.view_tab().focus;
  // The held seat is built by hand: portal 4 shows the row "look" in an ordinary pane, and the
  // held table says that it was stored with session S1.
  rig.core.seats().portals[4] = {"look", parked, rig.view_tab().id};
  rig.core.held_portals()[4] = "S1";
  mux_agents::RegistryAgent look;
  look.name = "look";
  look.harness = "shell";
  look.harness_session_id = "S2";
  msg::AgentRows rows;
  rows.rows = {look};
  rig.core.apply_agent_rows(rows);
  const uint64_t squad = rig.squad().id;
  // True here means that the pane belongs to a held seat and the request was dealt with, not that
  // the seat was filled. A pane of no seat gives false, as the last check of this part shows.
  EXPECT_TRUE(rig.core.fill_held_portal_seat(1, squad, 24, 80, parked));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{
                               "portal 4 fill refused: stored session S1 resolved to S2 under the same key; seat stays held"});
  EXPECT_EQ(rig.core.held_portals().count(4), 1u);
  EXPECT_FALSE(rig.core.fill_held_portal_seat(1, squad, 24, 80, parked + 100)) << "no seat has that pane";

  // With the row gone there is nobody to fill the seat with. The call returns false and the notice
  // says how to make the row known again.
  rows.rows.clear();
  rig.core.apply_agent_rows(rows);
  EXPECT_FALSE(rig.core.fill_held_portal_at(1, squad, 24, 80, 4));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"portal 4: no live row answers look; if this session just resumed, "
                                                    "run jiv agents register, then reach the row again"});

  // The stored session found again: the seat leaves the held table and its screen is retuned in place.
  look.harness_session_id = "S1";
  rows.rows = {look};
  rig.core.apply_agent_rows(rows);
  EXPECT_TRUE(rig.core.fill_held_portal_at(1, squad, 24, 80, 4));
  // The seat leaves the held table at once, before its viewer has started; the wait below is for
  // the new viewer to take the parked pane's place.
  EXPECT_EQ(rig.core.held_portals().count(4), 0u);
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(4) && rig.core.seats().portals.at(4).viewer_pane != parked; }));
  EXPECT_EQ(rig.core.seats().portals.at(4).tab, rig.view_tab().id);
  EXPECT_EQ(rig.notices().back(), "thread pane -> look (portal 4)");

  // The arguments are the held worker panes, the held portals and the viewers armed again. A part
  // with a count of zero is left out: the first receipt says nothing of portals, the second
  // nothing of viewers.
  rig.core.notify_held_receipt(2, 0, 1);
  rig.core.notify_held_receipt(1, 3, 0);
  EXPECT_EQ(rig.notices(),
            (std::vector<std::string>{
                "restore: held 2 worker pane(s); focus one to resume it (1 re-armed live on their re-adopted viewer(s))",
                "restore: held 1 worker pane(s) and 3 portal(s); focus one to resume it"}));
}

// The row has neither a session nor an attach id, so a seat that shows it is keyed by its name.
mux_agents::RegistryAgent locate_row(std::string name) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.harness = "shell";
  r.cwd = "/r";
  return r;
}

// A new seat's viewer halves the cell its anchor names: another seat's viewer,
// in that viewer's tab, on the side asked for.
TEST(MuxCommands, ANewSeatHalvesTheCellItsFromAnchorNames) {
  CommandRig rig(24, 120);
  (void)rig.take();
  msg::AgentRows rows;
  rows.rows = {locate_row("look"), locate_row("other")};
  rig.core.apply_agent_rows(rows);
  auto attach = [&](std::string id, proto::PanePlacement pl) {
    rig.run(command_of(CommandVariant::AttachAgent, {std::move(id), proto::Record(std::move(pl))}));
  };
  proto::PanePlacement seat2;
  seat2.portal = 2;
  // The first seat asks for a new tab, so its viewer is the sole leaf there and the later split
  // has just one cell to halve.
  seat2.tab = proto::TabSel{proto::TabSel::Kind::New, 0, {}};
  attach("look", seat2);
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(2) > 0; }));
  const auto look = rig.core.seats().portals.at(2);
  ASSERT_EQ(tree::leaves(rig.view_tab().root), std::vector<uint64_t>{look.viewer_pane}) << "a tab of its own";

  proto::PanePlacement beside;
  beside.portal = 5;
  beside.split = proto::Dir::Right;
  // The blanks round the anchor are accepted on purpose in this case: " portal 2 " must mean the
  // viewer of portal 2.
  beside.from = " portal 2 ";
  attach("other", beside);
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(5) > 0; }));
  const auto other = rig.core.seats().portals.at(5);
  EXPECT_EQ(other.tab, look.tab);
  EXPECT_EQ(tree::leaves(rig.view_tab().root), (std::vector<uint64_t>{look.viewer_pane, other.viewer_pane}));
  EXPECT_EQ(rig.notices().back(), "thread pane -> other (portal 5)");

  // This copy keeps the split and names an anchor that is not open. For a row already shown
  // neither is used; for a row not yet shown the bad anchor refuses the attach.
  proto::PanePlacement nowhere = beside;
  nowhere.portal = 6;
  nowhere.from = "portal 9";
  attach("look", nowhere);
  EXPECT_EQ(rig.notices(),
            (std::vector<std::string>{"a portal takes no split, target, or anchor", "portal 2: already showing look"}))
      << "a row already shown is focused before any anchor is read, with the placement it ignored said";
  // Each set of rows replaces the one before, so the new row is added to the full list and the
  // list is sent again.
  rows.rows.push_back(locate_row("third"));
  rig.core.apply_agent_rows(rows);
  attach("third", nowhere);
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"--from portal 9 is not open"});
  EXPECT_FALSE(rig.core.seats().portals.count(6));
  // A refused attach must leave no seat marked as opening, besides leaving portal 6 closed.
  EXPECT_TRUE(rig.core.seats().seats_opening.empty());
}

// A parked screen holds a seat: it is no live viewer, so the row's next reach
// resumes that seat and retunes it in place.
TEST(MuxCommands, AParkedScreenHoldsItsSeatUntilTheRowIsReachedAgain) {
  CommandRig rig;
  (void)rig.take();
  // There are two layers: the outer one is empty until the callback has run, and the inner one
  // holds either the pane id or the error text.
  std::optional<Result<uint64_t, std::string>> parked;
  rig.core.spawn_parked_screen("look", 24, 80, "/r", [&](Core&, Result<uint64_t, std::string> r) {
    parked = std::move(r);
    return false;
  });
  ASSERT_TRUE(rig.until([&] { return parked.has_value(); }));
  ASSERT_TRUE(*parked) << parked->error();
  const uint64_t pane = **parked;
  const PaneEntry& entry = rig.core.panes().at(pane);
  EXPECT_EQ(entry.portal_held, "look");
  EXPECT_EQ(entry.name, "look") << "its agent identity is the key";
  EXPECT_FALSE(rig.core.portal_seat_is_viewer(pane));
  // The screen is given a place in the tree first, because the seat entered below needs the tab it
  // sits in.
  auto placed = rig.core.place_with(rig.squad().id, "/r", pane, proto::PanePlacement{});
  ASSERT_TRUE(placed) << placed.error().message;
  rig.core.seats().portals[4] = {"look", pane, placed->tab};
  (void)rig.take();  // a keeper's absence may have been said

  msg::AgentRows rows;
  rows.rows = {locate_row("look")};
  rig.core.apply_agent_rows(rows);
  proto::PanePlacement thread;
  // The request asks for the thread pane and names no portal. It must be led to seat 4, which is
  // held for this row, without opening portal 0.
  thread.thread_pane = true;
  rig.run(command_of(CommandVariant::AttachAgent, {std::string("look"), proto::Record(thread)}));
  ASSERT_TRUE(rig.until([&] {
    const auto& seats = rig.core.seats().portals;
    return seats.count(4) && seats.at(4).viewer_pane != pane;
  }));
  const auto notices = rig.notices();
  // Other notices may come between the two, so just the first and the last are compared.
  ASSERT_GE(notices.size(), 2u);
  EXPECT_EQ(notices.front(), "portal 4: resuming look");
  EXPECT_EQ(notices.back(), "thread pane -> look (portal 4)");
  EXPECT_FALSE(rig.core.seats().portals.count(0)) << "the seat asked for was never opened";
  EXPECT_EQ(rig.core.seats().portals.at(4).tab, placed->tab);
  EXPECT_FALSE(rig.core.panes().count(pane)) << "the parked screen ended";
}

// A Claude viewer's terminal title names the session it shows: the seat follows
// it to the row of that name once, and a name no single row holds is marked unclaimed.
TEST(MuxCommands, ASeatFollowsItsClaudeViewersTitle) {
  CommandRig rig;
  (void)rig.take();
  const uint64_t pane = rig.view_tab().focus;
  // The pane is really a shell. Setting its command to "claude" makes it count as a viewer whose
  // title is followed.
  rig.core.panes().at(pane).command = "claude";
  rig.core.seats().portals[1] = {"old", pane, rig.view_tab().id};
  // The text is wrapped in the standard terminal sequence that sets the window title and is fed to
  // the terminal directly, so no child has to print it.
  auto title = [&](std::string_view t) { rig.core.panes().at(pane).terminal->feed("\x1b]0;" + std::string(t) + "\x07"); };
  auto claude = [](std::string name, std::optional<std::string> attach) {
    mux_agents::RegistryAgent r;
    r.name = std::move(name);
    r.attach_id = std::move(attach);
    r.harness = "claude";
    return r;
  };
  msg::AgentRows rows;
  // "ada" is held by one row and has an attach id, which becomes the seat's key. "bo" is held by
  // two rows, so the name does not say which one is meant.
  rows.rows = {claude("ada", "0a1b2c3d"), claude("bo", std::nullopt), claude("bo", std::nullopt)};
  rig.core.apply_agent_rows(rows);
  struct Step {
    std::string title;
    std::vector<mux_agents::RegistryAgent> extra;
    std::vector<std::string> notices;
    std::string key;
  };
  // The steps build on each other. The sign before the name is ignored. An unclaimed name gets a
  // question mark to form its key; once a row is really called "bo?", the key would clash with it,
  // so a second mark is added. A title already followed brings no further notice.
  const std::vector<Step> steps{
      {"✳ ada", {}, {"portal 1 now shows ada"}, "0a1b2c3d"},
      {"✳ ada", {}, {}, "0a1b2c3d"},  // already followed: nothing changes
      {"bo", {}, {"portal 1 now shows bo (unclaimed)"}, "bo?"},
      {"bo", {}, {}, "bo?"},
      {"bo", {claude("bo?", std::nullopt)}, {"portal 1 now shows bo (unclaimed)"}, "bo??"},
      {"✳ ...", {}, {}, "bo??"},  // a title of no name is not followed
  };
  for (const Step& step : steps) {
    title(step.title);
    for (const auto& r : step.extra) rows.rows.push_back(r);
    rig.core.apply_agent_rows(rows);
    (void)rig.take();
    rig.core.follow_portal_viewer_titles();
    SCOPED_TRACE(step.title);
    EXPECT_EQ(rig.notices(), step.notices);
    EXPECT_EQ(rig.core.seats().portals.at(1).row_key, step.key);
  }
  EXPECT_EQ(rig.core.panes().at(pane).name, "bo??");
  EXPECT_FALSE(rig.core.viewer_panes().count("0a1b2c3d")) << "an unclaimed viewer shows no attach id";
}

// A seat's viewer that ends by itself leaves a parked screen in its place: the
// seat stays, held for its row, and is filled again when its screen is focused.
TEST(MuxCommands, AViewerThatEndsLeavesItsSeatParked) {
  CommandRig rig;
  (void)rig.take();
  mux_agents::RegistryAgent brief = locate_row("brief");
  msg::AgentRows rows;
  rows.rows = {brief};
  rig.core.apply_agent_rows(rows);
  proto::PanePlacement seat3;
  seat3.portal = 3;
  rig.run(command_of(CommandVariant::AttachAgent, {std::string("brief"), proto::Record(seat3)}));
  ASSERT_TRUE(rig.until([&] { return rig.core.seats().portals.count(3) > 0; }));
  // Copied before the viewer ends, so that the old pane id and tab can be compared with those of
  // the parked seat.
  const auto seated = rig.core.seats().portals.at(3);
  const auto leaves = tree::leaves(rig.view_tab().root);
  (void)rig.take();

  // The locate viewer waits on its input: ending that input ends the viewer.
  ASSERT_TRUE(rig.core.panes().at(seated.viewer_pane).child->write_input("\x04"));
  ASSERT_TRUE(rig.until([&] {
    const auto& seats = rig.core.seats().portals;
    return seats.count(3) && seats.at(3).viewer_pane != seated.viewer_pane;
  }));
  const auto parked = rig.core.seats().portals.at(3);
  EXPECT_EQ(parked.row_key, "brief");
  EXPECT_EQ(parked.tab, seated.tab);
  EXPECT_FALSE(rig.core.panes().count(seated.viewer_pane));
  EXPECT_EQ(rig.core.panes().at(parked.viewer_pane).portal_held, "brief");
  EXPECT_FALSE(rig.core.portal_seat_is_viewer(parked.viewer_pane));
  auto now = tree::leaves(rig.view_tab().root);
  // The parked pane's id is replaced by the viewer's, so equal lists mean that the screen sits in
  // the same place and the other panes have not moved.
  std::replace(now.begin(), now.end(), parked.viewer_pane, seated.viewer_pane);
  EXPECT_EQ(now, leaves) << "the parked screen takes the viewer's place";
  EXPECT_EQ(rig.notices().back(), "portal 3: no signal - brief ended");
  EXPECT_EQ(rig.core.classify_portal_restore(3).kind, Core::RestoreClass::Kind::row) << "held for its row";

  // Focusing the parked screen fills the seat again in its place.
  (void)rig.take();
  // Focusing is an ordinary command, but on the pane of a held seat it also starts the row's
  // viewer again.
  rig.run(command_of(CommandVariant::FocusPane, {uint64_t{parked.viewer_pane}}));
  ASSERT_TRUE(rig.until([&] {
    const auto& seats = rig.core.seats().portals;
    return seats.count(3) && seats.at(3).viewer_pane != parked.viewer_pane;
  }));
  const auto refilled = rig.core.seats().portals.at(3);
  EXPECT_TRUE(rig.core.portal_seat_is_viewer(refilled.viewer_pane));
  EXPECT_EQ(refilled.tab, seated.tab);
  EXPECT_EQ(rig.notices().back(), "thread pane -> brief (portal 3)");

  // Parked again when it ends; a parked screen that ends in turn closes the seat
  // rather than parking it once more.
  ASSERT_TRUE(rig.core.panes().at(refilled.viewer_pane).child->write_input("\x04"));
  ASSERT_TRUE(rig.until([&] {
    const auto& seats = rig.core.seats().portals;
    return seats.count(3) && seats.at(3).viewer_pane != refilled.viewer_pane;
  }));
  const uint64_t again = rig.core.seats().portals.at(3).viewer_pane;
  EXPECT_EQ(rig.core.panes().at(again).portal_held, "brief");
  (void)rig.take();
  // The byte 0x03 is Ctrl-C, which ends the parked screen. A screen that replaced itself with
  // another one could never be closed this way, so the seat goes instead.
  ASSERT_TRUE(rig.core.panes().at(again).child->write_input("\x03"));
  ASSERT_TRUE(rig.until([&] { return !rig.core.seats().portals.count(3); }));
  EXPECT_FALSE(rig.core.panes().count(again));
  const auto said = rig.notices();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front().rfind("portal 3 (brief) closed: ", 0), 0u) << said.front();
  ASSERT_TRUE(mux_journal::flush_agents_journal(10s));
  auto closed = event_store::query_events(mux_journal::pane_send_audit_events_path(),
                                          event_store::EventQuery::of_types({"pane_closed"}));
  ASSERT_TRUE(closed);
  std::vector<std::string> reasons;
  for (const auto& r : *closed) {
    auto j = json_text::parse(r.line);
    ASSERT_TRUE(j) << r.line;
    reasons.push_back((*j)["data"]["cause"].get<std::string>() + ": " + (*j)["data"]["reason"].get<std::string>());
  }
  ASSERT_FALSE(reasons.empty());
  // The first closing in the journal is that of the first viewer. Its cause tells that the viewer
  // ended by itself, and its reason that the seat was parked and not lost.
  EXPECT_NE(reasons.front().find("viewer_died: "), std::string::npos) << reasons.front();
  EXPECT_NE(reasons.front().find(" (seat parked)"), std::string::npos) << reasons.front();
}

// A name is taken by a live workspace or by one in the store, byte for byte:
// another case is another name.
TEST(MuxCommands, AStoredWorkspaceKeepsItsNameExactly) {
  CommandRig rig;
  // The workspace exists just in the store file and has no counterpart in the running core. A
  // clash can therefore come from the stored name alone.
  squad_store::StoreFile file;
  squad_store::StoredSquad kept;
  kept.name = "kept";
  kept.origins = {"/k"};
  file.squads.push_back(kept);
  auto text = squad_store::write_document(file);
  ASSERT_TRUE(text) << text.error();
  jiv::testing::write_file(squad_store::squads_path(), *text);
  (void)rig.take();
  rig.run(command_of(CommandVariant::NewSquad, {std::string("kept"), proto::Value()}));
  EXPECT_EQ(rig.notices(), std::vector<std::string>{"name taken"});
  // The name is trimmed before it is compared. What remains, "Kept", differs from "kept" in one
  // letter's case and is accepted.
  rig.run(command_of(CommandVariant::NewSquad, {std::string(" Kept "), proto::Value()}));
  ASSERT_TRUE(rig.until([&] { return rig.core.workspaces().squads.size() == 2; }));
  EXPECT_EQ(rig.core.workspaces().squads[1].name, "Kept");
}

// The operator's sweep prunes what the evidence shows dead, named workspaces
// included, answers with its counts and starts the reap; a store another writer
// moved on under the server is left alone.
TEST(MuxAgentVerbs, TheDeadSweepPrunesOnEvidenceAndStepsBackFromAMovedStore) {
  VerbRig rig;
  VerbRig::answer("reap.out", R"({"reaped":[]})");
  auto dead = [](std::string id) {
    squad_store::StoredMember m;
    m.attach_id = std::move(id);
    m.tombstone = true;
    return m;
  };
  // Three workspaces are prepared. The first has two dead members and the second, known by name
  // and not by key, has one. The third has one dead member and one with just a worker name, about
  // which nothing can be decided. That makes the 4 dead and 1 unknown of the notice below.
  squad_store::StoredSquad gone, named, undecided;
  gone.key = "kgone";
  gone.origins = {"/nonexistent/sweep"};
  gone.members = {dead("0000000a"), dead("0000000b")};
  named = gone;
  named.key.clear();
  named.name = "web";
  named.members = {dead("0000000c")};
  undecided.key = "kundecided";
  undecided.origins = {"/nonexistent/sweep"};
  undecided.members = {dead("0000000d"), squad_store::StoredMember{}};
  undecided.members[1].worker = "w-undecided";
  auto write = [&](const squad_store::StoreFile& f) {
    jiv::testing::write_file(squad_store::squads_path(), *squad_store::write_document(f));
  };
  // The document is read from disk on each call, so the checks see what the sweep wrote.
  auto stored = [] { return *squad_store::read_document(jiv::testing::read_file(squad_store::squads_path())); };
  // Beside what the server itself stored, so its own generations still hold.
  squad_store::StoreFile file = stored();
  file.squads.insert(file.squads.end(), {gone, named, undecided});

  // Another writer's generation the server never saw: nothing changes, no reap starts.
  squad_store::StoreFile moved = file;
  moved.generations["key:kgone"] = 5;
  write(moved);
  (void)rig.take();
  rig.run(command_of(CommandVariant::SweepDead));
  EXPECT_EQ(rig.notices_until(1), std::vector<std::string>{"sweep skipped: workspace store changed"});
  // The store must be exactly as the other writer left it. That no reap started shows in the next
  // look, whose first notice is already that of the second sweep.
  EXPECT_EQ(stored().squads, moved.squads);

  // This version lacks the foreign generation, so the server finds the store as it knows it and
  // the sweep goes ahead.
  write(file);
  rig.run(command_of(CommandVariant::SweepDead));
  EXPECT_EQ(rig.notices_until(2),
            (std::vector<std::string>{"swept 4 dead member(s) and 0 refused pane(s); kept 0 live, 1 unknown",
                                      "reaped 0"}));
  const auto after = stored();
  std::vector<std::string> keys;
  // A workspace is listed by its name or, when it has none, by its key, so one list serves for
  // both kinds.
  for (const auto& s : after.squads) keys.push_back(s.name.empty() ? s.key : s.name);
  // A workspace whose last member is pruned is removed as well, not kept as an empty entry.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "kgone"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "web"), 0) << "the sweep judges named workspaces too";
  const auto left = std::find_if(after.squads.begin(), after.squads.end(),
                                 [](const auto& s) { return s.key == "kundecided"; });
  ASSERT_NE(left, after.squads.end());
  // The undecided member is kept, and with it its workspace, although the directory does not
  // exist. Lack of evidence does not count as evidence of death.
  EXPECT_EQ(left->members.size(), 1u);
  EXPECT_EQ(left->members[0].worker, "w-undecided");
}

// Twins of one workspace left by two servers fold into one before the first
// attach's restore reads the store.
TEST(MuxCommands, TheFirstAttachFoldsTwinWorkspacesBeforeItRestores) {
  const std::string twin = (jiv::testing::tree() / "twin").string();
  // The directory is really created, so both twins point to a place that exists.
  std::filesystem::create_directories(twin);
  squad_store::StoreFile file;
  squad_store::StoredSquad a, b;
  a.key = "first";
  a.origins = {twin};
  a.created_at = "2026-01-01T00:00:00Z";
  // The twins share their directory and differ in key and creation time, as two servers would each
  // have stored the same workspace.
  b = a;
  b.key = "second";
  b.created_at = "2026-01-02T00:00:00Z";
  file.squads = {a, b};
  // The store has to be written before the rig is built, because building it attaches the first
  // client and the fold happens then.
  jiv::testing::write_file(squad_store::squads_path(), *squad_store::write_document(file));
  CommandRig rig;
  const auto stored = *squad_store::read_document(jiv::testing::read_file(squad_store::squads_path()));
  std::vector<std::string> keys;
  for (const auto& s : stored.squads)
    if (s.origins == std::vector<std::string>{twin}) keys.push_back(s.key);
  // One entry is left, and its key is worked out from the directory. Neither "first" nor "second"
  // is kept, so the result does not depend on which twin came first.
  EXPECT_EQ(keys, std::vector<std::string>{squad_store::origin_key({twin})});
}

}  // namespace
}  // namespace jiv::mux_server
