/*
 * Drives apply_hit with chrome presses on a two-pane view and checks what changed: the view's own
 * state, the stored preferences and the messages written to the session. Each test builds its own
 * Fixture, whose socket is a lambda that records writes or refuses chosen ones. Presses within a
 * test build on the state the earlier ones left, so their order matters. A press that returns
 * std::nullopt had no failed write; it may still have set a notice.
 */
#include "mux/input/chrome_actions.h"

#include <gtest/gtest.h>

#include "mux/input/dispatch.h"
#include "mux/settings/view_store.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"

namespace jiv::client::chrome_action_tests {
namespace {

using proto::ClientMsg;
using proto::ClientVariant;
using proto::Command;
using proto::CommandVariant;
using proto::Value;
using view_store::AgentSortColumn;
using view_store::SectionKey;

using chrome_screen::screen_prefs;

// The exited agent has to stay last: SectionCyclingSkipsLiveOnlyWithoutDeadAgents drops the last
// row of the layout to get a section with no dead agent in it.
std::vector<proto::AgentRow> live_and_dead() {
  proto::AgentRow dead = chrome_screen::squad_agent("dead", std::nullopt);
  dead.exited = true;
  return {chrome_screen::squad_agent("live", std::nullopt), dead};
}

// The view and a session socket that records every write; the writes listed in
// `fail_at` (counting from 0) fail with "gone".
struct Fixture {
  View view = chrome_screen::two_pane_screen(live_and_dead());
  // Holds only the writes that succeeded, while `writes` also counts the refused ones, so the two
  // differ once `fail_at` has matched.
  std::vector<ClientMsg> sent;
  int writes = 0;
  std::set<int> fail_at;
  // The lambda captures `this`, so a Fixture must be used where it was built; a copy's io would
  // still record into the first one.
  DispatchIo io{[this](const ClientMsg& m) -> Result<void, std::string> {
                  // The count goes up whether or not the write fails, and the value before the
                  // increment is looked up, so the first write is number 0.
                  if (fail_at.contains(writes++)) return Err(std::string("gone"));
                  sent.push_back(m);
                  return {};
                },
                [] {},
                [](std::string, std::string) {},
                {},
                "jiv-agents"};

  std::optional<std::string> apply(ChromeHit h) { return apply_hit(view, io, std::move(h)); }
};

// Builds the message expected for one command: the command travels nested as the single value of a
// Command message.
ClientMsg command_msg(Command c) { return ClientMsg{ClientVariant::Command, {proto::nested(std::move(c))}}; }

TEST(ApplyHit, CommandsGoOutInOrderAndStopAtTheFirstFailure) {
  const Command focus{CommandVariant::FocusPane, {Value(uint64_t{1})}};
  const Command tab{CommandVariant::SelectTab, {Value(uint64_t{10})}};
  Fixture f;
  EXPECT_EQ(f.apply(hit::Commands{{focus, tab}}), std::nullopt);
  EXPECT_EQ(f.sent, (std::vector<ClientMsg>{command_msg(focus), command_msg(tab)}));

  Fixture failing;
  // Refusing write 0 makes the first command fail, and the loop over the commands returns there
  // with the send's error text.
  failing.fail_at = {0};
  EXPECT_EQ(failing.apply(hit::Commands{{focus, tab}}), "command send failed: gone");
  EXPECT_EQ(failing.writes, 1);  // the second command was never tried
  EXPECT_TRUE(failing.sent.empty());

  // With no commands the loop body never runs, so the press succeeds without touching the socket.
  Fixture empty;
  EXPECT_EQ(empty.apply(hit::Commands{}), std::nullopt);
  EXPECT_EQ(empty.writes, 0);
}

// The tab runs the board key's own path, so the switch is tested through it. While it is off the
// press still returns std::nullopt: the refusal is a notice, not a failure, and the sideline keeps
// its view.
TEST(ApplyHit, BacklogTabFollowsTheExperimentalSwitch) {
  Fixture f;
  f.view.experimental_backlog_view = false;
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Backlog}), std::nullopt);
  EXPECT_EQ(f.view.notice(), "backlog board is off: sideline menu > experimental: backlog view");
  EXPECT_FALSE(f.view.overlays.open);
  EXPECT_FALSE(f.view.board);
  EXPECT_EQ(f.view.sideline_view, SidelineView::Agents);
  EXPECT_EQ(f.writes, 0);
  // Cleared so that the missing notice checked after the second press is that press's own result
  // and not a leftover.
  f.view.clear_notice();
  f.view.experimental_backlog_view = true;
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Backlog}), std::nullopt);
  EXPECT_EQ(f.view.overlays.open, Overlay::BacklogBoard);
  EXPECT_FALSE(f.view.notice());
  ASSERT_TRUE(f.view.board) << "a real board opens in the sideline";
  EXPECT_EQ(f.view.sideline_view, SidelineView::Backlog);
  EXPECT_EQ(f.writes, 0);
  // The agents tab resets the overlay and the board separately; this checks the board, and the
  // next test checks the overlay.
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Agents}), std::nullopt);
  EXPECT_FALSE(f.view.board) << "the agents tab closes it";
}

// Walks from Org to Messages to Agents. Org and Agents set the sideline view directly and save it,
// which is why the preferences are read back after those two; Messages goes through the key's path
// and opens an overlay that the agents tab must then close.
TEST(ApplyHit, AgentsTabClosesTheBoardsAndStoresTheView) {
  Fixture f;
  // Starts on a view other than Org, so the press has a change to make.
  f.view.sideline_view = SidelineView::Messages;
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Org}), std::nullopt);
  EXPECT_EQ(f.view.sideline_view, SidelineView::Org) << "the org tab chooses the org board";
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(f.view.prefs_path())), SidelineView::Org);
  EXPECT_FALSE(f.view.org_panel.expanded) << "the agents list's org block is another thing";
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Messages}), std::nullopt);
  EXPECT_EQ(f.view.overlays.open, Overlay::Messages);
  EXPECT_EQ(f.apply(hit::TopTab{SidelineView::Agents}), std::nullopt);
  EXPECT_FALSE(f.view.overlays.open);
  EXPECT_EQ(f.view.sideline_view, SidelineView::Agents);
  EXPECT_EQ(view_store::sideline_view(view_store::read_raw(screen_prefs())), SidelineView::Agents);
}

TEST(ApplyHit, CycleDensityAlwaysSendsOneResize) {
  Fixture f;
  EXPECT_EQ(f.apply(hit::CycleDensity{}), std::nullopt);
  EXPECT_EQ(f.view.density, Density::Extended);
  ASSERT_EQ(f.sent.size(), 1u);
  // The expected size is read after the press, since the resize is sent after the density has been
  // cycled and must carry the new pane area.
  const auto [rows, cols] = f.view.content_dims();
  EXPECT_EQ(f.sent[0], (ClientMsg{ClientVariant::Resize, {Value(uint64_t{rows}), Value(uint64_t{cols})}}));
  // During an edge drag the density stays, and the pane area is still sent once.
  f.view.drags.sideline = SidelineEdgeDrag{{}, f.view.sideline_width};
  EXPECT_EQ(f.apply(hit::CycleDensity{}), std::nullopt);
  EXPECT_EQ(f.view.density, Density::Extended);
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1].variant, ClientVariant::Resize);
  // Writes 0 and 1 are used up by the two presses above, so 2 and 3 are the next two: one during
  // the drag and one after it ends. Both paths must hand back the resize error.
  f.fail_at = {2, 3};
  EXPECT_EQ(f.apply(hit::CycleDensity{}), "resize send failed: gone");
  f.view.drags.sideline.reset();
  EXPECT_EQ(f.apply(hit::CycleDensity{}), "resize send failed: gone");
}

// A press on a new column selects it with that column's starting flag, and a second press on the
// same column flips the flag. Age starts at true and goes to false; Agent starts at false and goes
// to true.
TEST(ApplyHit, HeaderClicksSortAndReverse) {
  Fixture f;
  struct Step {
    uint8_t column;
    view_store::AgentSort want;
  };
  // The numbers are the values of AgentSortColumn that the handler casts to: 4 is Age, 1 is Agent
  // and 3 is Pr. Each row depends on the sort left by the row before it, so they can't be
  // reordered.
  const std::vector<Step> steps = {{4, {AgentSortColumn::Age, true}},
                                   {4, {AgentSortColumn::Age, false}},
                                   {1, {AgentSortColumn::Agent, false}},
                                   {1, {AgentSortColumn::Agent, true}},
                                   {3, {AgentSortColumn::Pr, false}}};
  for (const auto& s : steps) {
    EXPECT_EQ(f.apply(hit::SortColumn{s.column}), std::nullopt);
    // The cast prints the column as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(f.view.sort, s.want) << int(s.column);
  }
  // Only the last choice is expected in the preferences, here Pr with false.
  EXPECT_EQ(view_store::sort(view_store::read_raw(screen_prefs())), steps.back().want);
}

TEST(ApplyHit, SectionCyclingSkipsLiveOnlyWithoutDeadAgents) {
  Fixture f;
  const SectionKey with_dead{SectionKey::Kind::Squad, "demo"};
  std::vector<SectionView> seen;
  // Three presses go once round the cycle; the fourth shows that it starts again at LiveOnly.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.apply(hit::CycleSection{with_dead}), std::nullopt);
    seen.push_back(f.view.section_view(with_dead));
  }
  EXPECT_EQ(seen, (std::vector<SectionView>{SectionView::LiveOnly, SectionView::Collapsed, SectionView::Expanded,
                                            SectionView::LiveOnly}));
  EXPECT_EQ(f.view.stored_section_views.at(with_dead), SectionView::LiveOnly);

  Fixture clean;
  LayoutView l = clean.view.layout();
  // Takes out the dead agent, leaving no difference between expanded and live only. The cycle then
  // has two steps, Collapsed and Expanded.
  l.agents.pop_back();
  clean.view.set_layout(l);
  const SectionKey key{SectionKey::Kind::Squad, "demo"};
  EXPECT_EQ(clean.apply(hit::CycleSection{key}), std::nullopt);
  EXPECT_EQ(clean.view.section_view(key), SectionView::Collapsed);
  EXPECT_EQ(clean.apply(hit::CycleSection{key}), std::nullopt);
  EXPECT_EQ(clean.view.section_view(key), SectionView::Expanded);
}

// These presses change only the client's own view. The write count is checked once at the end, so
// it covers the whole run, including the bell, which goes through key dispatch.
TEST(ApplyHit, ViewChangesThatSendNothing) {
  Fixture f;
  const SectionKey key{SectionKey::Kind::Squad, "demo"};
  EXPECT_EQ(f.apply(hit::ToggleIdle{key}), std::nullopt);
  EXPECT_TRUE(f.view.sections_showing_idle.contains(key));
  EXPECT_EQ(f.apply(hit::ToggleIdle{key}), std::nullopt);
  EXPECT_FALSE(f.view.sections_showing_idle.contains(key));
  EXPECT_EQ(f.apply(hit::Notice{"hello"}), std::nullopt);
  EXPECT_EQ(f.view.notice(), "hello");
  EXPECT_EQ(f.apply(hit::NewWorkspace{}), std::nullopt);
  EXPECT_TRUE(f.view.overlays.create_input);
  EXPECT_EQ(f.apply(hit::SidelineMenu{5, 23}), std::nullopt);
  // Stops the test here when no popup opened, as the next line dereferences it.
  ASSERT_TRUE(f.view.aux.popup);
  EXPECT_TRUE(f.view.aux.popup->is_sideline_menu());
  EXPECT_EQ(f.view.aux.menu_anchor, (popup::PopupAnchor::At{5, 23}));
  EXPECT_EQ(f.apply(hit::BellHit{}), std::nullopt);
  EXPECT_TRUE(f.view.overlays.bell_open);
  // The same press closes the bell again, since it runs the toggle the key has.
  EXPECT_EQ(f.apply(hit::BellHit{}), std::nullopt);
  EXPECT_FALSE(f.view.overlays.bell_open);
  EXPECT_EQ(f.writes, 0);
}

// The handler only records the wanted id in the overlays; it opens no page itself and sends
// nothing.
TEST(ApplyHit, AQuestionPressAsksForItsPageAndShowsNoRefusal) {
  Fixture f;
  EXPECT_EQ(f.apply(hit::QuestionDetail{"q-0000000a"}), std::nullopt);
  EXPECT_EQ(f.view.overlays.question_wanted, "q-0000000a");
  EXPECT_EQ(f.view.notice(), std::nullopt);
  EXPECT_EQ(f.writes, 0);
}

TEST(ApplyHit, AFeedItemPressAsksForItsDetailAndShowsNoRefusal) {
  Fixture f;
  // The first string is the item's id and the only part the handler keeps.
  EXPECT_EQ(f.apply(hit::FeedItem{"cursor-7", "node_created n-1"}), std::nullopt);
  EXPECT_EQ(f.view.overlays.feed_detail_wanted, "cursor-7");
  EXPECT_EQ(f.view.notice(), std::nullopt);
}

}  // namespace
}  // namespace jiv::client::chrome_action_tests
