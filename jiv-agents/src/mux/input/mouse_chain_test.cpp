/*
 * Feeds batches of synthetic mouse reports through the mux mouse chain and checks who ends up with
 * them: a modal, a board, the sideline, the tab strip or a pane. A test prepares the fixture's
 * view, calls run with a batch, then compares the recorded sends, the trace lines and the view
 * state left behind. Advancing the fixture's clock between two runs stands for the time a button
 * is held, so hold tests split press and release. The swallow flag and the tab drag sit in the
 * fixture's state and carry over from one run to the next.
 */
#include "mux/input/mouse_chain.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/backlog_board/board_view.h"
#include "mux/input/chrome_actions.h"
#include "mux/input/keys_modal_keys.h"
#include "mux/input/row_menu.h"
#include "mux/input/testing/mouse_fixture.h"
#include "mux/styled/paint.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/peek.h"
#include "mux/view/sideline_paint.h"
#include "mux/view/sideline_select.h"
#include "mux/view/tab_bar.h"
#include "mux/view/view_menus.h"
#include "mux/view/view_modals.h"

namespace jiv::client {
namespace {

using namespace std::chrono_literals;
using K = proto::MouseKind::Kind;
using B = proto::MouseButton;

using testing::ev;

constexpr auto focus = testing::focus_text;
constexpr auto fwd = testing::mouse_text;

// The menu view: sideline 28 wide, tab 10 with pane 1 (38×92) viewed, tab 11 beside it.
using Chain = testing::MouseFixture;

// Screen cells turn into pane cells by taking off the sideline, the tab row and the border. Pane 1
// starts at screen row 1, column 28, so its first inner cell is (2, 29), and a report at (5, 40)
// arrives as (5 - 2, 40 - 29) = (3, 11). A left press also focuses the pane, and that send must
// come before the forwarded press.
TEST(MouseChain, PaneEventsAreFocusedAndForwardedRelativeToTheInnerArea) {
  struct Case {
    const char* what;
    std::vector<PaneRect> panes;
    mouse::Report e;
    std::vector<std::string> want;
  };
  // One pane filling the content area covers screen rows 1 to 38 and columns 28 to 119; its
  // outermost cells are border and forward nothing.
  const std::vector<PaneRect> bordered = {PaneRect{1, proto::Rect{0, 0, 38, 92}}};
  // Both panes are too small for a border, pane 1 by its 3 rows and pane 2 by its 19 columns, so
  // their own corner is already cell (0, 0). Pane 2 starts at content row 4, which is screen row
  // 5; screen row 4 lies in the gap between the two and belongs to neither.
  const std::vector<PaneRect> flat = {PaneRect{1, proto::Rect{0, 0, 3, 92}}, PaneRect{2, proto::Rect{0, 4, 34, 19}}};
  const std::vector<Case> cases = {
      {"first inner cell", bordered, ev(K::Press, 2, 29), {focus(1), fwd(1, 0, 0, "{\"Press\":\"Left\"}")}},
      {"release", bordered, ev(K::Release, 5, 40), {fwd(1, 3, 11, "{\"Release\":\"Left\"}")}},
      {"drag", bordered, ev(K::Drag, 5, 40), {fwd(1, 3, 11, "{\"Drag\":\"Left\"}")}},
      {"middle press", bordered, ev(K::Press, 5, 40, B::Middle), {fwd(1, 3, 11, "{\"Press\":\"Middle\"}")}},
      {"wheel down", bordered, ev(K::WheelDown, 5, 40), {fwd(1, 3, 11, "\"WheelDown\"")}},
      {"move", bordered, ev(K::Move, 5, 40), {}},
      {"shift press", bordered, ev(K::Press, 5, 40, B::Left, true), {}},
      {"row 0", bordered, ev(K::Release, 0, 100), {}},
      {"bottom border row", bordered, ev(K::Release, 38, 40), {}},
      {"sideline", bordered, ev(K::Release, 5, 10), {}},
      {"three rows high: no border", flat, ev(K::Press, 1, 28), {focus(1), fwd(1, 0, 0, "{\"Press\":\"Left\"}")}},
      {"19 columns wide: no border", flat, ev(K::Release, 5, 28), {fwd(2, 0, 0, "{\"Release\":\"Left\"}")}},
      {"over no pane", flat, ev(K::Release, 4, 60), {}},
  };
  // A new fixture for each case keeps the focus, gestures and sends of one case out of the next.
  for (const auto& c : cases) {
    Chain f;
    f.panes(c.panes);
    EXPECT_EQ(f.run({c.e}), MouseOutcome{}) << c.what;
    EXPECT_EQ(f.sent, c.want) << c.what;
  }
}

// The outcome names the send that failed. A press fails on its focus send, so the text speaks of
// focus and the release behind it is not tried; a release alone has no focus step and fails on the
// mouse send itself.
TEST(MouseChain, FailedSendsEndTheBatchWithTheirTexts) {
  Chain f;
  f.fail_with = "broken pipe";
  EXPECT_EQ(f.run({ev(K::Press, 5, 40), ev(K::Release, 5, 40)}),
            (MouseOutcome{MouseOutcome::Kind::Error, "focus send failed: broken pipe"}));
  EXPECT_EQ(f.run({ev(K::Release, 5, 40)}),
            (MouseOutcome{MouseOutcome::Kind::Error, "mouse send failed: broken pipe"}));
  EXPECT_TRUE(f.sent.empty());
}

TEST(MouseChain, EmptyBatchDoesNothing) {
  Chain f;
  EXPECT_EQ(f.run({}), MouseOutcome{});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.traced.empty());
}

// The button appears in parentheses for press, release and drag only. Moves and wheel steps print
// the bare kind, although their reports carry a button value too.
TEST(MouseChain, TraceLinesNameKindButtonPositionAndShift) {
  struct Case {
    mouse::Report e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ev(K::Press, 2, 30), "mux-mouse kind=Press(Left) row=2 col=30 shift=false"},
      {ev(K::Release, 0, 0, B::Right), "mux-mouse kind=Release(Right) row=0 col=0 shift=false"},
      {ev(K::Drag, 7, 9, B::Middle, true), "mux-mouse kind=Drag(Middle) row=7 col=9 shift=true"},
      {ev(K::Move, 1, 2), "mux-mouse kind=Move row=1 col=2 shift=false"},
      {ev(K::WheelUp, 3, 4), "mux-mouse kind=WheelUp row=3 col=4 shift=false"},
      {ev(K::WheelDown, 3, 4, B::Left, true), "mux-mouse kind=WheelDown row=3 col=4 shift=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(mouse_trace_line(c.e), c.want);
}

// More agent rows than the sideline shows on 40 rows: 60 idle agents, their fold open.
void crowd(Chain& f) {
  // Each agent gets its own name and attach id, so the 60 copies of one sample row stay distinct
  // rows.
  std::vector<proto::AgentRow> agents;
  for (int i = 0; i < 60; ++i) {
    proto::AgentRow a = testing::beta();
    a.name = "agent-" + std::to_string(i);
    a.attach_id = "att-" + std::to_string(i);
    agents.push_back(a);
  }
  // The agents must be in place before the fold rows are looked up, because the fold's key comes
  // from the rows painted for them. Without opening the fold the idle agents would stay hidden and
  // the list would be too short to scroll.
  f.set_agents(std::move(agents));
  for (const auto& r : f.view.painted_rows())
    if (r.kind == DisplayRow::Kind::IdleFold) f.view.sections_showing_idle.insert(r.key);
  // A fatal assertion in a helper returns from the helper only; the calling test runs on, and its
  // own expectations then fail as well.
  ASSERT_GT(f.view.painted_rows().size(), 60u);
}

// Two equal views are stepped side by side, one through the chain and one by calling
// scroll_sideline directly. Down, down, up, down gives the offsets 1, 2, 1, 2, so both must end at
// 2. The fixed value guards against both views standing still and still comparing equal.
TEST(MouseChain, WheelOverTheSidelineStepsItAndReachesNoPane) {
  // The wheel steps the sideline as its own scroll does.
  Chain f, twin;
  crowd(f);
  crowd(twin);
  // Column 3 lies inside the 28 columns of the sideline, so the pointer is over no pane.
  f.run({ev(K::WheelDown, 5, 3), ev(K::WheelDown, 5, 3), ev(K::WheelUp, 5, 3), ev(K::WheelDown, 5, 3)});
  for (bool down : {true, true, false, true}) scroll_sideline(twin.view, down);
  EXPECT_EQ(twin.view.scroll_offset, 2u);
  EXPECT_EQ(f.view.scroll_offset, twin.view.scroll_offset);
  EXPECT_TRUE(f.sent.empty());
}

// What a press on a tab means is decided at its release: after 10 ms it selects the tab, from 500
// ms on it opens the tab's menu and sends nothing.
TEST(MouseChain, TabPressReleasedAtOnceSelectsHeldOpensItsMenu) {
  Chain f;
  const uint16_t c = f.tab_col(11);
  f.run({ev(K::Press, 0, c)});
  f.now += 10ms;
  f.run({ev(K::Release, 0, c)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":{\"SelectTab\":11}}"});
  EXPECT_FALSE(f.view.overlays.row_menu);

  f.sent.clear();
  f.run({ev(K::Press, 0, c)});
  f.now += 500ms;
  // Released one column further on, without a drag report in between: the press still counts as
  // unmoved, and the menu is anchored at the release cell rather than the press cell.
  f.run({ev(K::Release, 0, c + 1)});
  EXPECT_TRUE(f.sent.empty());
  ASSERT_TRUE(f.view.overlays.row_menu);
  const auto& menu = *f.view.overlays.row_menu;
  EXPECT_EQ(menu.popup.anchor, (popup::PopupAnchor{popup::PopupAnchor::At{0, static_cast<uint16_t>(c + 1)}}));
  std::vector<std::string> labels;
  // Only Item rows have a label to compare; rows of another kind are left out of the list.
  for (const auto& r : menu.popup.rows)
    if (const auto* item = std::get_if<popup::Item>(&r)) labels.push_back(item->label);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front(), "New tab");
  EXPECT_EQ(labels.back(), "Close");
}

// Three ways a tab press ends without a menu: released too early, moved before the hold time was
// up, or cut short by an event of another kind.
TEST(MouseChain, TabHoldNeedsStillnessAndAReleaseOnTheStrip) {
  Chain f;
  const uint16_t c = f.tab_col(11);
  // 499 ms is still a click.
  f.run({ev(K::Press, 0, c)});
  f.now += 499ms;
  f.run({ev(K::Release, 0, c)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":{\"SelectTab\":11}}"});
  // Moved, then held: no menu, and a release off the strip selects nothing.
  f.sent.clear();
  // The drag report marks the press as moved for good, so the two seconds that follow no longer
  // count as a hold.
  f.run({ev(K::Press, 0, c), ev(K::Drag, 0, c + 1)});
  f.now += 2s;
  f.run({ev(K::Release, 10, 50)});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_FALSE(f.state.tab_drag);
  // A wheel ends the drag without taking the event: the pane under it gets it.
  f.run({ev(K::Press, 0, c), ev(K::WheelUp, 5, 40), ev(K::Release, 0, c)});
  // The final release finds no tab drag left and lies on the strip, not on a pane, so the wheel
  // step is the one thing sent.
  EXPECT_EQ(f.sent, std::vector<std::string>{fwd(1, 3, 11, "\"WheelUp\"")});
}

// The limit is inclusive: 499 ms is too short and 500 ms is enough. Movement rules a hold out
// however long it lasts, and a clock reading earlier than the press counts as no time passed.
TEST(MouseChain, HeldLongEnoughCountsFromThePress) {
  // An hour past the clock's zero point leaves room for readings on both sides of the press.
  const Instant t = Instant{} + 1h;
  EXPECT_FALSE(held_long_enough(t, false, t + 499ms));
  EXPECT_TRUE(held_long_enough(t, false, t + 500ms));
  EXPECT_FALSE(held_long_enough(t, true, t + 5s));
  EXPECT_FALSE(held_long_enough(t + 1s, false, t));
}

// A shifted press is not forwarded to a pane, yet a shifted release has to finish a drag already
// begun; if it were ignored, the tab drag would outlive the button.
TEST(MouseChain, ShiftedLeftReleaseStillEndsAGesture) {
  Chain f;
  const uint16_t c = f.tab_col(11);
  f.run({ev(K::Press, 0, c), ev(K::Release, 0, c, B::Left, true)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":{\"SelectTab\":11}}"});
  EXPECT_FALSE(f.state.tab_drag);
}

// Drags, presses, wheel steps and the release of another button leave the flag set; the left
// release clears it, shifted or not, and is itself dropped.
TEST(MouseChain, SwallowFlagDropsEverythingUntilTheLeftRelease) {
  Chain f;
  f.state.swallow_until_release = true;
  f.run(
      {ev(K::Press, 5, 40), ev(K::Drag, 6, 41), ev(K::Release, 6, 41, B::Right), ev(K::WheelUp, 5, 40, B::Left, true)});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.state.swallow_until_release);
  // The shifted release clears the flag and is used up doing so, so the plain one behind it
  // reaches the pane at (6 - 2, 41 - 29) = (4, 12). Exactly one forwarded release shows that the
  // first was enough.
  f.run({ev(K::Release, 6, 41, B::Left, true), ev(K::Release, 6, 41)});
  EXPECT_FALSE(f.state.swallow_until_release);
  EXPECT_EQ(f.sent, std::vector<std::string>{fwd(1, 4, 12, "{\"Release\":\"Left\"}")});
  // Four reports in the first batch and two in the second: swallowed events are traced as well.
  EXPECT_EQ(f.traced.size(), 6u);
}

// modal_mouse returns true when the event must go no further. With the flag set it takes the move
// and leaves the flag alone, then takes the left release and clears it; afterwards an open modal
// is reason enough to take a move.
TEST(MouseChain, ModalMouseSwallowsWhileTheFlagIsSetOrAModalIsOpen) {
  Chain f;
  const proto::MouseEvent move{5, 40, proto::MouseKind{K::Move, B::Left}};
  const proto::MouseEvent release{5, 40, proto::MouseKind{K::Release, B::Left}};
  EXPECT_FALSE(modal_mouse(f.view, f.state, move));
  f.state.swallow_until_release = true;
  EXPECT_TRUE(modal_mouse(f.view, f.state, move));
  EXPECT_TRUE(modal_mouse(f.view, f.state, release));
  EXPECT_FALSE(f.state.swallow_until_release);
  open_create(f.view);
  EXPECT_TRUE(modal_mouse(f.view, f.state, move));
  // With the modal open nothing reaches the pane.
  f.run({ev(K::Press, 5, 40), ev(K::Release, 5, 40)});
  EXPECT_TRUE(f.sent.empty());
}

// The press closes the menu at once, but its drag and release are still to come. They land over a
// pane that never saw the press, so they are swallowed, and the release ends the swallowing.
TEST(MouseChain, CloseChipPressActsAsEscAndSwallowsItsRelease) {
  Chain f;
  ASSERT_TRUE(open_pane_menu(f.view, {5, 40}, row_menu::builders()));
  (void)f.view.compose_at(f.now);
  // The frame composed just before supplies the chip's position; without a chip, front() on the
  // empty list would be undefined, hence the fatal assertion.
  ASSERT_FALSE(f.view.close_chips().empty());
  const auto chip = f.view.close_chips().front();
  f.run({ev(K::Press, chip.row, chip.col), ev(K::Drag, 5, 40), ev(K::Release, 5, 40)});
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_FALSE(f.state.swallow_until_release);
  EXPECT_TRUE(f.sent.empty());
  // The next press is no longer swallowed.
  f.run({ev(K::Press, 5, 40)});
  EXPECT_EQ(f.sent, (std::vector<std::string>{focus(1), fwd(1, 3, 11, "{\"Press\":\"Left\"}")}));
}

// While the menu is open a move selects the row under the pointer, and events inside or outside
// the menu do not reach the pane. A press outside it closes it, except a right press on a tab,
// which swaps in that tab's menu.
TEST(MouseChain, OpenRowMenuTakesTheMouse) {
  Chain f;
  // The steps below build on one another: the same menu is hovered, re-targeted and closed, and is
  // opened anew for the last one.
  ASSERT_TRUE(open_pane_menu(f.view, {5, 40}, row_menu::builders()));
  // A cell of the second target's row.
  const auto second = testing::popup_cell(f.view.overlays.row_menu->popup, f.view.rows(), f.view.cols(),
                                          [](size_t t) { return t == 1; });
  ASSERT_TRUE(second);
  f.run({ev(K::Move, second->first, second->second)});
  EXPECT_EQ(f.view.overlays.row_menu->popup.selection, 1u);
  // Nothing under the menu gets the events.
  f.run({ev(K::Release, second->first, second->second), ev(K::WheelUp, 30, 100)});
  EXPECT_TRUE(f.sent.empty());
  // A right press on a tab re-targets the menu to that tab.
  const uint16_t c = f.tab_col(11);
  f.run({ev(K::Press, 0, c, B::Right)});
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_EQ(f.view.overlays.row_menu->popup.anchor, (popup::PopupAnchor{popup::PopupAnchor::At{0, c}}));
  // A right press on bare chrome opens nothing there and closes it.
  f.run({ev(K::Press, 0, 119, B::Right)});
  EXPECT_FALSE(f.view.overlays.row_menu);
  // A left press outside closes a menu and goes no further.
  ASSERT_TRUE(open_pane_menu(f.view, {5, 40}, row_menu::builders()));
  // This cell lies inside pane 1, so without the menu the press would have been focused and
  // forwarded.
  f.run({ev(K::Press, 30, 100)});
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_TRUE(f.sent.empty());
}

// A right press prefers the pane's menu and sends nothing when it opens. When there is no menu to
// open, the program in the pane gets the press, without the focus send that goes ahead of a left
// press.
TEST(MouseChain, RightPressOpensThePaneMenuElseGoesToThePane) {
  Chain f;
  f.run({ev(K::Press, 5, 40, B::Right)});
  ASSERT_TRUE(f.view.overlays.row_menu);
  EXPECT_TRUE(f.sent.empty());
  f.view.overlays.row_menu.reset();
  // A pane whose agent is gone has no menu: the press is forwarded, unfocused.
  f.set_agents({});
  f.run({ev(K::Press, 5, 40, B::Right)});
  EXPECT_FALSE(f.view.overlays.row_menu);
  EXPECT_EQ(f.sent, std::vector<std::string>{fwd(1, 3, 11, "{\"Press\":\"Right\"}")});
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

// A cell of the first keys modal row whose binding satisfies `pick`.
template <class F>
std::optional<std::pair<uint16_t, uint16_t>> binding_cell(const KeysModal& modal, const View& v, F pick) {
  // A popup target is an index into this list, and its first member is the row it belongs to. Rows
  // without an event, or past the end of row_events, are skipped, so pick is never handed an empty
  // event.
  const auto targets = modal.popup.targets();
  return testing::popup_cell(modal.popup, v.rows(), v.cols(), [&](size_t t) {
    const size_t row = targets[t].first;
    return row < modal.row_events.size() && modal.row_events[row] && pick(*modal.row_events[row]);
  });
}

// The keys modal sits in aux, not among the overlays, yet its chip follows the same course: the
// press closes it, and the drag and release that follow are dropped before they reach the pane
// underneath.
TEST(MouseChainModals, KeysModalCloseChipClosesItAndSwallowsTheRest) {
  Chain f;
  open_keys_modal(f.view);
  (void)f.view.compose_at(f.now);
  ASSERT_FALSE(f.view.close_chips().empty());
  const auto chip = f.view.close_chips().front();
  f.run({ev(K::Press, chip.row, chip.col), ev(K::Drag, 5, 40), ev(K::Release, 5, 40)});
  EXPECT_FALSE(f.view.aux.keys_modal);
  EXPECT_TRUE(f.sent.empty());
  EXPECT_FALSE(f.state.swallow_until_release);
}

TEST(MouseChainModals, KeysModalWheelScrollsByThreeAndStopsAtTheTop) {
  Chain f;
  open_keys_modal(f.view);
  // The reference stays usable throughout because wheel steps neither close nor replace the modal.
  auto& p = f.view.aux.keys_modal->popup;
  // One row down is less than a full step of three, so the first wheel up has to stop at 0 instead
  // of going below it. From there two steps down give 2 * 3 = 6.
  p.scroll = 1;
  f.run({ev(K::WheelUp, 10, 60)});
  EXPECT_EQ(p.scroll, 0u);
  f.run({ev(K::WheelUp, 10, 60)});
  EXPECT_EQ(p.scroll, 0u);
  f.run({ev(K::WheelDown, 10, 60), ev(K::WheelDown, 10, 60)});
  EXPECT_EQ(p.scroll, 6u);
  EXPECT_TRUE(f.sent.empty());
}

// A click on a row acts as pressing its keys would: the bound command is sent and the modal
// closes.
TEST(MouseChainModals, KeysModalRowClickRunsItsBindingAndOutsideCloses) {
  Chain f;
  // Filtering by "tab" shortens the list, so that the wanted row is among those on screen and has
  // a cell to press.
  f.view.aux.keys_modal = keys_modal::keys_modal_with_filter(std::string("tab"));
  const auto& modal = *f.view.aux.keys_modal;
  // The first row that runs the new-tab binding.
  const auto cell = binding_cell(modal, f.view, [](const keys::Event& e) {
    return e.kind == keys::EventKind::Command && e.command.variant == proto::CommandVariant::NewTab;
  });
  ASSERT_TRUE(cell) << "no new-tab row shown";
  // The cell was worked out beforehand because this press closes the modal, after which `modal`
  // refers to nothing.
  f.run({ev(K::Press, cell->first, cell->second)});
  EXPECT_EQ(f.sent, std::vector<std::string>{"{\"Command\":\"NewTab\"}"});
  EXPECT_FALSE(f.view.aux.keys_modal);
  // Outside the modal a press closes it and reaches nothing beneath.
  open_keys_modal(f.view);
  f.sent.clear();
  f.run({ev(K::Press, 0, 0)});
  EXPECT_FALSE(f.view.aux.keys_modal);
  EXPECT_TRUE(f.sent.empty());
}

// Closing the popup by an outside press also has to advance theme_import_gen, here by exactly one
// over a batch of a release and a press.
TEST(MouseChainModals, AuxPopupHoverSelectsAndAPressOutsideClosesIt) {
  Chain f;
  open_settings(f.view);
  ASSERT_TRUE(f.view.aux.popup);
  const auto second =
      testing::popup_cell(f.view.aux.popup->popup, f.view.rows(), f.view.cols(), [](size_t t) { return t == 1; });
  ASSERT_TRUE(second);
  f.run({ev(K::Move, second->first, second->second)});
  EXPECT_EQ(f.view.aux.popup->popup.selection, 1u);
  // Read before the closing batch, so the check does not depend on what opening the settings did
  // to the counter.
  const uint64_t gen = f.view.aux.theme_import_gen;
  f.run({ev(K::Release, 5, 40), ev(K::Press, f.view.rows() - 1, 0)});
  EXPECT_FALSE(f.view.aux.popup);
  EXPECT_EQ(f.view.aux.theme_import_gen, gen + 1);
  EXPECT_TRUE(f.sent.empty());
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

// A sweep over a sideline row, a pane, the strip and the pane again must leave the same hover
// state as its last move alone. Nothing from the earlier positions may linger, such as the hovered
// row from column 5.
TEST(MouseChainMoves, ARunOfMovesEndsAsItsLastMoveAlone) {
  Chain runs, last;
  const std::vector<mouse::Report> sweep = {ev(K::Move, 3, 5), ev(K::Move, 5, 40), ev(K::Move, 0, 60),
                                            ev(K::Move, 7, 50)};
  runs.run(sweep);
  last.run({sweep.back()});
  EXPECT_EQ(runs.view.side.hovered_row, last.view.side.hovered_row);
  EXPECT_EQ(runs.view.hover.focus_target, last.view.hover.focus_target);
  EXPECT_EQ(runs.view.link_hover.due, last.view.link_hover.due);
  EXPECT_EQ(runs.view.link_hover.pane, last.view.link_hover.pane);
  EXPECT_EQ(std::make_pair(runs.view.link_hover.row, runs.view.link_hover.col),
            std::make_pair(last.view.link_hover.row, last.view.link_hover.col));
  // Both sides being empty would satisfy the comparisons above; this makes sure a link hover was
  // really pending.
  ASSERT_TRUE(runs.view.link_hover.due);
  // Moves folded into a later one still get their own trace line.
  EXPECT_EQ(runs.traced.size(), sweep.size());
  EXPECT_TRUE(runs.sent.empty());
}

// Over an open popup the moves cannot be cut down to the last one. That last move hits no row, so
// skipping the first would leave the selection where the menu opened instead of on index 1.
TEST(MouseChainMoves, MovesOverAnOpenMenuAreEachFollowed) {
  Chain f;
  ASSERT_TRUE(open_pane_menu(f.view, {5, 40}, row_menu::builders()));
  const auto second = testing::popup_cell(f.view.overlays.row_menu->popup, f.view.rows(), f.view.cols(),
                                          [](size_t t) { return t == 1; });
  ASSERT_TRUE(second);
  // The second move misses every row: the selection the first one made stays.
  f.run({ev(K::Move, second->first, second->second), ev(K::Move, 39, 119)});
  EXPECT_EQ(f.view.overlays.row_menu->popup.selection, 1u);
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

// With the table rows on, the sideline covers the whole screen, and a press in the last screen
// column acts as one at column w - 2. The expected send is found by applying that hit directly,
// without the chain.
TEST(MouseChainFullSideline, FarRightPressActsOnTheLastUsableColumnAndWheelScrolls) {
  Chain f;
  f.view.table_rows_on = true;
  f.view.table_rows_on = true;
  const uint16_t w = sideline_paint_w(f.view);
  ASSERT_GE(w, 2);
  // The first row whose hit at the last usable column sends something (an agent's row).
  std::optional<uint16_t> row;
  std::vector<std::string> want;
  for (uint16_t r = 1; r < f.view.rows() && !row; ++r) {
    // A fresh fixture per row, since applying a hit changes the view and a row that sends nothing
    // must not affect the next try.
    Chain direct;
    direct.view.table_rows_on = true;
    direct.view.table_rows_on = true;
    auto hit = chrome_hit(direct.view, r, w - 2);
    if (!hit) continue;
    // An empty result means no send failed; a row may still have sent nothing, which is why the
    // recorded sends are looked at next.
    EXPECT_EQ(apply_hit(direct.view, direct.io, std::move(*hit)), std::nullopt);
    if (!direct.sent.empty()) row = r, want = direct.sent;
  }
  ASSERT_TRUE(row);
  f.run({ev(K::Press, *row, f.view.cols() - 1)});
  EXPECT_EQ(f.sent, want);
  // Nothing reaches a pane while the sideline covers the screen.
  f.sent.clear();
  crowd(f);
  // Column 60 would be over a pane in the normal layout. Here the release and the press send
  // nothing, and the single wheel step moves the sideline from 0 to 1.
  f.run({ev(K::Release, 5, 60), ev(K::Press, 0, 60), ev(K::WheelDown, 5, 60)});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.view.scroll_offset, 1u);
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

// The bell panel is no modal: moving past it leaves it open, while a press that misses it closes
// it once and then carries on to the pane as usual.
TEST(MouseChainModals, BellPanelClosesOnAMissThatIsNoMoveAndThePressActs) {
  Chain f;
  f.view.overlays.bell_open = true;
  f.run({ev(K::Move, 5, 40)});
  EXPECT_TRUE(f.view.overlays.bell_open);
  f.run({ev(K::Press, 5, 40)});
  EXPECT_FALSE(f.view.overlays.bell_open);
  EXPECT_EQ(f.view.overlays.bell_closes, 1u);
  EXPECT_EQ(f.sent, (std::vector<std::string>{focus(1), fwd(1, 3, 11, "{\"Press\":\"Left\"}")}));
}

// A detach ends the batch on the spot. The press and release behind it are neither sent nor
// traced, as the single trace line shows.
TEST(MouseChainModals, ADetachAskedByAnEventDropsTheRestOfTheBatch) {
  Chain f;
  f.view.aux.keys_modal = keys_modal::keys_modal_with_filter(std::string("detach"));
  const auto& modal = *f.view.aux.keys_modal;
  const auto cell = binding_cell(modal, f.view, [](const keys::Event& e) { return e.kind == keys::EventKind::Detach; });
  ASSERT_TRUE(cell) << "no detach row shown";
  EXPECT_EQ(f.run({ev(K::Press, cell->first, cell->second), ev(K::Press, 5, 40), ev(K::Release, 5, 40)}),
            (MouseOutcome{MouseOutcome::Kind::Detach, {}}));
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.traced.size(), 1u);
}

// The peek has an overlay layout like a modal, but modal_mouse lets the mouse through while it is
// up and does not touch the flag. Once the peek is cleared, the same release is taken on account
// of that flag.
TEST(MouseChainModals, ThePeekSwallowsNoMouseEvenWithTheFlagSet) {
  Chain f;
  open_peek(f.view, 0, "alpha", f.now);
  ASSERT_TRUE(active_overlay_layout(f.view));
  const proto::MouseEvent release{5, 40, proto::MouseKind{K::Release, B::Left}};
  f.state.swallow_until_release = true;
  EXPECT_FALSE(modal_mouse(f.view, f.state, release));
  EXPECT_TRUE(f.state.swallow_until_release);
  clear_peek(f.view);
  EXPECT_TRUE(modal_mouse(f.view, f.state, release));
}

// The order is keys modal, then composer, then pane. The callback's result decides whether an
// event stops at the composer or continues to the pane.
TEST(MouseChainModals, AnOpenComposerTakesTheMouseBelowTheKeysModal) {
  struct Case {
    const char* what;
    bool keys_modal, consumes;
    std::vector<mouse::Report> batch;
    size_t offered;
    std::vector<std::string> sent;
  };
  const std::vector<mouse::Report> click = {ev(K::Press, 5, 40), ev(K::Release, 5, 40)};
  const std::vector<Case> cases = {
      {"the composer takes the press and its release", false, true, click, 2, {}},
      {"an event it leaves goes on to the pane", false, false, click, 2,
       {focus(1), fwd(1, 3, 11, "{\"Press\":\"Left\"}"), fwd(1, 3, 11, "{\"Release\":\"Left\"}")}},
      {"the keys modal comes first", true, true, {ev(K::WheelDown, 5, 40), ev(K::WheelDown, 5, 40)}, 0, {}},
  };
  for (const auto& c : cases) {
    Chain f;
    std::vector<proto::MouseEvent> offered;
    // The launcher flag alone makes the chain offer events to the callback; no real composer is
    // needed.
    f.view.overlays.launcher_open = true;
    f.m.launcher = [&](const proto::MouseEvent& e) {
      offered.push_back(e);
      return c.consumes;
    };
    if (c.keys_modal) open_keys_modal(f.view);
    EXPECT_EQ(f.run(c.batch), MouseOutcome{}) << c.what;
    EXPECT_EQ(offered.size(), c.offered) << c.what;
    if (c.keys_modal) {
      // Two wheel steps of three rows each went to the keys modal.
      EXPECT_EQ(f.view.aux.keys_modal->popup.scroll, 6u) << c.what;
    }
    EXPECT_EQ(f.sent, c.sent) << c.what;
  }
  // A closed composer is never offered the mouse.
  Chain f;
  size_t offered = 0;
  // This callback would consume what it is given, so the two sends below, focus and press, also
  // show that it was passed over.
  f.m.launcher = [&](const proto::MouseEvent&) { return ++offered, true; };
  f.run({ev(K::Press, 5, 40)});
  EXPECT_EQ(offered, 0u);
  EXPECT_EQ(f.sent.size(), 2u);
}

// The peek and the rename prompt each show a close chip, and pressing it closes them. The release
// on the same cell has to clear the swallow flag again, or the next click would be lost.
TEST(MouseChainModals, ACloseChipReachesEveryOverlayTheKeysReach) {
  struct Case {
    const char* what;
    // Plain function pointers suffice because the lambdas in the table capture nothing.
    void (*open)(Chain&);
    bool (*open_now)(const View&);
  };
  const std::vector<Case> cases = {
      {"peek", [](Chain& f) { open_peek(f.view, 0, "alpha", f.now); },
       [](const View& v) { return v.overlays.peek.open.has_value(); }},
      {"rename prompt", [](Chain& f) { open_rename_seeded(f.view, RenameTarget{RenameTarget::Tab{10}}, "b"); },
       [](const View& v) { return v.overlays.name_modal.has_value(); }},
  };
  for (const auto& c : cases) {
    Chain f;
    c.open(f);
    (void)f.view.compose_at(f.now);
    ASSERT_FALSE(f.view.close_chips().empty()) << c.what;
    const auto chip = f.view.close_chips().front();
    EXPECT_EQ(f.run({ev(K::Press, chip.row, chip.col), ev(K::Release, chip.row, chip.col)}), MouseOutcome{}) << c.what;
    EXPECT_FALSE(c.open_now(f.view)) << c.what;
    EXPECT_FALSE(f.state.swallow_until_release) << c.what;
    EXPECT_TRUE(f.sent.empty()) << c.what;
  }
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

// Links are found by the cells the last frame painted them on. The nine characters of the id cover
// columns 40 to 48, so a press at column 44 hits it, and composing a frame without the link makes
// the same cell ordinary again.
TEST(MouseChainNodeLinks, APressOnAPaintedNodeIdOpensItUntilTheNextFrame) {
  Chain f;
  std::vector<std::string> opened;
  f.m.node_link = [&](const std::string& node) { opened.push_back(node); };
  // A frame that painted a node link in the pane area.
  std::vector<proto::Cell> cells(size_t(f.view.rows()) * f.view.cols());
  const backlog_style::Grid g{cells, f.view.rows(), f.view.cols(), f.view.theme};
  const auto link = backlog_style::BLine::of({{"ab-12cdef", backlog_style::BRole::Link}});
  // Link positions are recorded between these two calls, so the painting has to happen inside the
  // pair.
  backlog_style::node_spans_begin();
  backlog_style::paint_bline(g, 5, 40, 20, link, backlog_style::role_codes(link));
  backlog_style::node_spans_end();
  EXPECT_EQ(f.run({ev(K::Press, 5, 44), ev(K::Release, 5, 44)}), MouseOutcome{});
  EXPECT_EQ(opened, (std::vector<std::string>{"ab-12cdef"}));
  // The press went nowhere else.
  EXPECT_EQ(f.sent, (std::vector<std::string>{fwd(1, 3, 15, "{\"Release\":\"Left\"}")}));
  // The next composed frame paints no link there: the press goes to the pane.
  (void)f.view.compose_at(f.now);
  f.sent.clear();
  f.run({ev(K::Press, 5, 44)});
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(f.sent, (std::vector<std::string>{focus(1), fwd(1, 3, 15, "{\"Press\":\"Left\"}")}));
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client {
namespace {

using K2 = proto::MouseKind::Kind;

// The chain only asks whether an org board is open; the board itself sits
// above this area, so a handle that owns nothing stands for it.
std::shared_ptr<org_board::OrgBoard> stand_in_org_board() {
  // The address of a static int gives a non-null pointer that lives as long as the program, and
  // the empty deleter leaves it alone. Such a handle can be tested and passed around but must not
  // be dereferenced.
  static int anchor = 0;
  return std::shared_ptr<org_board::OrgBoard>(reinterpret_cast<org_board::OrgBoard*>(&anchor), [](auto*) {});
}

// Opens the stand-in org board in the sideline, its events recorded in `got`.
void open_sideline_org(testing::MouseFixture& f, std::vector<proto::MouseEvent>& got) {
  // The callback holds `got` by reference, so the vector has to outlive the last event run on the
  // fixture. The empty optional it returns means that no send failed.
  f.m.org_board = [&got](const proto::MouseEvent& e) {
    got.push_back(e);
    return std::optional<std::string>();
  };
  f.view.org = stand_in_org_board();
  f.view.sideline_view = SidelineView::Org;
}

// Beside the panes, the board gets rows counted from below the sideline's tab row, so screen row 3
// becomes 2. In full screen there is no such row above it, and screen row 5 stays 5.
TEST(MouseChain, TheOrgBoardTakesItsAreaAndAPressElsewhereReturnsTheKeyboard) {
  testing::MouseFixture f;
  std::vector<proto::MouseEvent> got;
  open_sideline_org(f, got);
  f.view.overlays.open = Overlay::OrgBoard;
  EXPECT_EQ(f.run({testing::ev(K2::Press, 3, 5)}), MouseOutcome{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row, 2u) << "rows count from under the sideline's tab row";
  EXPECT_EQ(got[0].col, 5u);
  f.run({testing::ev(K2::Move, 3, 5)});
  ASSERT_EQ(got.size(), 2u) << "every kind of event over the board is the board's";
  EXPECT_EQ(got[1].kind.kind, K2::Move);
  EXPECT_EQ(got[1].row, 2u);
  f.run({testing::ev(K2::Press, 5, 40)});
  EXPECT_EQ(got.size(), 2u) << "a pane press is the pane's";
  EXPECT_FALSE(f.view.overlays.open) << "and the keyboard goes back to the panes";
  f.view.board_full = true;
  f.run({testing::ev(K2::Press, 5, 40)});
  ASSERT_EQ(got.size(), 3u) << "full screen: the whole screen is the board's";
  EXPECT_EQ(got[2].row, 5u);
  // Text returned by the board becomes the error outcome of the whole batch.
  f.m.org_board = [](const proto::MouseEvent&) { return std::optional<std::string>("org send failed: gone"); };
  EXPECT_EQ(f.run({testing::ev(K2::Press, 5, 40)}), (MouseOutcome{MouseOutcome::Kind::Error, "org send failed: gone"}));
  f.view.org.reset();
}


// A frame that painted the node link "ab-12cdef" at row `row` from column `col`.
void paint_link_at(const View& v, uint16_t row, uint16_t col) {
  // The link takes nine cells, from `col` to `col` + 8. The view is only read for its size and
  // theme; the recorded spans live outside it and last until the next composed frame.
  std::vector<proto::Cell> cells(size_t(v.rows()) * v.cols());
  const backlog_style::Grid g{cells, v.rows(), v.cols(), v.theme};
  const auto link = backlog_style::BLine::of({{"ab-12cdef", backlog_style::BRole::Link}});
  backlog_style::node_spans_begin();
  backlog_style::paint_bline(g, row, col, 20, link, backlog_style::role_codes(link));
  backlog_style::node_spans_end();
}

// The link lies on row 5, columns 40 to 48. A left press there opens it only while nothing covers
// the board, and in all the cases the events stop at the board: no send, and no pane menu for the
// right press.
TEST(MouseChainBoards, TheFullBacklogBoardOpensALinkOnlyWhilePlainAndTakesEveryEvent) {
  struct Case {
    const char* name;
    std::function<void(View&)> state;
    std::vector<mouse::Report> events;
    size_t opened;
  };
  const auto press = ev(K2::Press, 5, 44);
  const std::vector<Case> cases = {
      {"plain: the press opens the link", [](View&) {}, {press, ev(K2::Release, 5, 44)}, 1},
      {"the keys popup is open", [](View& v) { v.board->show_keys = true; }, {press}, 0},
      {"the column picker is open", [](View& v) { v.board->colpick = 0; }, {press}, 0},
      {"a modal over the board", [](View& v) { open_create(v); }, {press}, 0},
      {"no link under the press", [](View&) {}, {ev(K2::Press, 9, 44)}, 0},
      {"other events are dropped",
       [](View&) {},
       {ev(K2::Release, 5, 44), ev(K2::Drag, 6, 50), ev(K2::WheelDown, 5, 44), ev(K2::Move, 5, 44),
        ev(K2::Press, 5, 44, proto::MouseButton::Right)},
       0},
  };
  for (const auto& c : cases) {
    testing::MouseFixture f;
    std::vector<std::string> opened;
    f.m.node_link = [&](const std::string& node) { opened.push_back(node); };
    f.view.board = std::make_shared<backlog_board::BoardView>();
    f.view.board_full = true;
    // The case's state is applied before painting, so the link is present even where a popup or
    // modal must keep it shut.
    c.state(f.view);
    paint_link_at(f.view, 5, 40);
    EXPECT_EQ(f.run(c.events), MouseOutcome{}) << c.name;
    EXPECT_EQ(opened.size(), c.opened) << c.name;
    EXPECT_TRUE(f.sent.empty()) << c.name << ": nothing reaches the panes under the board";
    EXPECT_FALSE(f.view.overlays.row_menu) << c.name;
  }
}

// One press does two things here: it makes the board the open overlay, which gives it the
// keyboard, and it opens the link under the pointer.
TEST(MouseChainBoards, APressOnTheSidelineBacklogBoardTakesTheKeyboardAndOpensItsLink) {
  testing::MouseFixture f;
  std::vector<std::string> opened;
  f.m.node_link = [&](const std::string& node) { opened.push_back(node); };
  f.view.board = std::make_shared<backlog_board::BoardView>();
  f.view.sideline_view = SidelineView::Backlog;
  paint_link_at(f.view, 5, 2);
  f.run({ev(K2::Press, 5, 4)});
  EXPECT_EQ(opened, (std::vector<std::string>{"ab-12cdef"}));
  EXPECT_EQ(f.view.overlays.open, Overlay::BacklogBoard);
  EXPECT_TRUE(f.sent.empty());
  // The facet popup over the board: the press still focuses it, the link stays shut.
  f.view.board->facet_popup.emplace();
  // Cleared so that the next check shows this press taking the keyboard, not a leftover of the
  // first one.
  f.view.overlays.open.reset();
  f.run({ev(K2::Press, 5, 4)});
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(f.view.overlays.open, Overlay::BacklogBoard);
  // A press on the pane is the pane's.
  f.run({ev(K2::Press, 5, 40)});
  EXPECT_EQ(f.sent, (std::vector<std::string>{focus(1), fwd(1, 3, 11, "{\"Press\":\"Left\"}")}));
}

// The tab row over the board switches between sideline views, so neither moves nor presses on it
// are passed to the board.
TEST(MouseChainBoards, TheSidelineOrgBoardsTopRowIsTheSidelines) {
  testing::MouseFixture f;
  std::vector<proto::MouseEvent> got;
  open_sideline_org(f, got);
  f.view.side.hovered_row = 3;
  const auto spans = sideline_geom::top_row_spans(f.view);
  ASSERT_GE(spans.size(), 2u);
  // The column used below comes from this span, so the test depends on the second tab being
  // Messages.
  ASSERT_EQ(spans[1].view, SidelineView::Messages);
  f.run({ev(K2::Move, 0, spans[1].start)});
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(f.view.overlays.open) << "a move over the top row does nothing";
  EXPECT_FALSE(f.view.side.hovered_row) << "the board takes the pointer from the rows";
  f.run({ev(K2::Press, 0, spans[1].start)});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(f.view.overlays.open, Overlay::Messages) << "the Messages tab switches the sideline";
  f.view.org.reset();
}

// The same press goes to the Messages board while it is alone and to the modal once one is open
// above it, even though Messages is still the open overlay. The board's count staying at one shows
// the difference.
TEST(MouseChainBoards, AModalOverTheMessagesBoardTakesThePointerFirst) {
  testing::MouseFixture f;
  std::vector<proto::MouseEvent> got;
  f.m.messages_board = [&](const proto::MouseEvent& e) -> std::optional<MouseOutcome> {
    got.push_back(e);
    return MouseOutcome{};
  };
  f.view.overlays.open = Overlay::Messages;
  f.run({ev(K2::Press, 4, 30)});
  ASSERT_EQ(got.size(), 1u);
  open_create(f.view);
  f.view.overlays.open = Overlay::Messages;
  ASSERT_TRUE(active_overlay_layout(f.view));
  f.run({ev(K2::Press, 4, 30), ev(K2::Release, 4, 30)});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(f.sent.empty());
}

// While the question page is up the chain drops the events before any other part sees them. The
// bell panel serves as a probe, since a press that misses it would otherwise close it.
TEST(MouseChain, TheQuestionPageTakesNoPointer) {
  testing::MouseFixture f;
  bool page = true;
  // The page state is captured by reference, so changing the variable later ends the block without
  // installing a new callback.
  f.keys.question_page_open = [&] { return page; };
  f.view.overlays.bell_open = true;
  f.run({ev(K2::Press, 5, 40), ev(K2::Release, 5, 40), ev(K2::WheelUp, 5, 40)});
  EXPECT_TRUE(f.sent.empty());
  EXPECT_TRUE(f.view.overlays.bell_open) << "not even the bell panel sees the press";
  page = false;
  f.view.overlays.bell_open = false;
  f.run({ev(K2::Press, 5, 40)});
  EXPECT_EQ(f.sent, (std::vector<std::string>{focus(1), fwd(1, 3, 11, "{\"Press\":\"Left\"}")}));
}

}  // namespace
}  // namespace jiv::client
