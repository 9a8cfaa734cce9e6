/*
 * Checks the board's query, facet, focus, column and reset rules on small hand-built boards,
 * without a terminal or a server. Tests that need an open board put one into a test view and then
 * change its cursor, layout or query through the returned reference. The reset test also reads the
 * preferences back, so it covers what was saved as well as what is held in memory.
 */
#include "mux/backlog_board/board_view.h"

#include <gtest/gtest.h>

#include "mux/backlog_board/testing/board_fixture.h"

namespace jiv::client::backlog_board {
namespace {

using namespace testing;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(BoardQueryState, FreshViewGivesOnlyTheLaneMode) {
  EXPECT_EQ(QueryState{}.pairs(), (Pairs{{"lanes", "project"}}));
  EXPECT_TRUE(QueryState{}.to_query());
}

TEST(BoardQueryState, EpicListTwoStatusesAndSearchInTheirOrder) {
  QueryState q;
  q.lanes = LaneMode::Epic;
  q.list = true;
  // Deliberately not in alphabetical order: values must come out as picked, and sorting them would
  // fail the checks below.
  q.facets["status"] = {"B-first", "A-second"};
  q.q = "title:x";
  EXPECT_EQ(q.pairs(), (Pairs{{"lanes", "epic"}, {"status", "B-first"}, {"status", "A-second"}, {"view", "list"},
                              {"q", "title:x"}}));
  auto built = q.to_query();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->lanes, backlog_model::LanesBy::epic);
  EXPECT_EQ(built->view, backlog_model::View::list);
  EXPECT_EQ(built->status, (std::vector<std::string>{"B-first", "A-second"}));
}

TEST(BoardQueryState, FacetsComeOutInKeyOrderAndAnEmptySearchIsKept) {
  QueryState q;
  q.facets["type"] = {"bug"};
  q.facets["tag"] = {"ui"};
  q.q = "";
  // The facets were set as type, then tag, but the map yields "tag" first. The search is set
  // though empty, so its pair is still there.
  EXPECT_EQ(q.pairs(), (Pairs{{"lanes", "project"}, {"tag", "ui"}, {"type", "bug"}, {"q", ""}}));
}

TEST(BoardQueryState, ASearchThatDoesNotParseIsTheParsersMessage) {
  QueryState q;
  // The missing closing quote is what makes the parser refuse the query.
  q.q = "title:\"unclosed";
  auto built = q.to_query();
  ASSERT_FALSE(built);
  EXPECT_FALSE(built.error().empty());
}

TEST(BoardFacets, EpicLabelsAndTextValues) {
  auto b = board_of({});
  b.facets.epics = {{"E1", "Title"}, {"E2", std::nullopt}};
  b.facets.kinds = {"bug"};
  using V = std::vector<std::pair<std::string, std::string>>;
  // E2 has no title, so its label is the id alone, without the two spaces.
  EXPECT_EQ(facet_values(b, FacetKind::Epic), (V{{"E1  Title", "E1"}, {"E2", "E2"}}));
  EXPECT_EQ(facet_values(b, FacetKind::Type), (V{{"bug", "bug"}}));
  EXPECT_TRUE(facet_values(b, FacetKind::Tag).empty());
}

TEST(BoardFacets, VisibleFacetsSkipEmptyOnesAndSizeWhileUnavailable) {
  auto b = board_of({});
  b.facets.sizes = {"s"};
  b.facets.tags = {"ui"};
  b.facets.projects = {"p"};
  using F = std::vector<std::pair<size_t, std::string>>;
  // The numbers 0, 5 and 7 are places in the facet table, with gaps for the facets that have no
  // choices.
  EXPECT_EQ(visible_facets(b), (F{{0, "project"}, {5, "size"}, {7, "tag"}}));
  // Sizes are still among the facets here; the "size filter" entry alone hides them.
  b.unavailable.push_back({"size filter", "no sizes here"});
  EXPECT_EQ(visible_facets(b), (F{{0, "project"}, {7, "tag"}}));
}

TEST(BoardFacets, RestoreKeepsKnownFacetsWithValues) {
  // One entry for each case: a known facet with a value, an unknown key, and a known facet with an
  // empty list. Only the first comes back.
  std::map<std::string, std::vector<std::string>> saved{{"tag", {"ui"}}, {"colour", {"red"}}, {"epic", {}}};
  EXPECT_EQ(restore_sets(saved), (std::map<std::string, std::vector<std::string>>{{"tag", {"ui"}}}));
}

TEST(BoardFocus, AnIdMovesTheFocusAndAGoneIdFallsBackToTheFirstCard) {
  View v = test_view();
  auto& b = open_with(v, board_of({lane("a"), lane("b", {cell("Next", {card("n-1"), card("n-2")})}),
                                   lane("c", {cell("Now", {card("w-1")})})}));
  focus_card(b, std::string("n-2"));
  // Lane "b" is at 1, "Next" is the third default column and so 2, and "n-2" is the second card
  // and so 1.
  EXPECT_EQ((std::array{b.focus_lane, b.focus_col, b.focus_card}), (std::array<size_t, 3>{1, 2, 1}));
  EXPECT_EQ(focused_id(b), "n-2");
  focus_card(b, std::string("gone"));
  // Lane "a" has no cards, so the first card is "n-1" in lane "b". "w-1" stands in an earlier
  // column but a later lane, and lanes are walked first.
  EXPECT_EQ((std::array{b.focus_lane, b.focus_col, b.focus_card}), (std::array<size_t, 3>{1, 2, 0}));
  EXPECT_EQ(focused_id(b), "n-1");
}

TEST(BoardFocus, AStaleCursorFindsNothingAndAnEmptyBoardLeavesTheFocus) {
  View v = test_view();
  auto& b = open_with(v, board_of({lane("a", {cell("Now", {card("x")})})}));
  // The board has one lane, so index 5 must be caught by the bounds check before any cell is
  // looked up.
  b.focus_lane = 5;
  EXPECT_EQ(focused_card(b), nullptr);
  b.focus_lane = 0;
  b.focus_col = 1;
  b.focus_card = 9;  // past the end: the cell's last card
  EXPECT_EQ(focused_id(b), "x");
  // No lane holds a card now, so there is nothing to fall back to and the 3 set below must
  // survive.
  b.board = board_of({lane("a")});
  b.focus_card = 3;
  focus_card(b, std::nullopt);
  EXPECT_EQ(b.focus_card, 3u);
}

TEST(BoardColumns, LayoutFirstThenBoardColumnsElseTheDefaults) {
  View v = test_view();
  auto& b = open_with(v, board_of({}));
  b.layout.columns.clear();
  // With no layout columns and no lanes there is nothing to collect, which is the one case that
  // gives the defaults.
  EXPECT_EQ(all_column_names(b), (std::vector<std::string>{"In Progress", "Now", "Next", "Later", "Triage", "Done"}));
  b.layout.columns = {"Done", "Now"};
  b.board = board_of({lane("a")});
  // The two layout columns keep their own order; the other four follow in the order of the lane's
  // cells, without "Done" and "Now" again.
  EXPECT_EQ(all_column_names(b), (std::vector<std::string>{"Done", "Now", "In Progress", "Next", "Later", "Triage"}));
}

TEST(BoardCards, FindCardTakesTheEarlierLaneAndTheLeadComesFromIt) {
  View v = test_view();
  auto first = card("dup", "first");
  first.lead = backlog_model::Lead{"lead-a", 1};
  // The same id stands in two lanes, and only the first card has a lead. A walk by column would
  // meet "Now" before "Later" and return the second card.
  auto& b = open_with(v, board_of({lane("a", {cell("Later", {first})}), lane("b", {cell("Now", {card("dup", "second")})})}));
  ASSERT_NE(find_card(*b.board, "dup"), nullptr);
  EXPECT_EQ(find_card(*b.board, "dup")->title, "first");
  EXPECT_EQ(find_card(*b.board, "none"), nullptr);
  EXPECT_EQ(card_lead_name(b, "dup"), "lead-a");
  EXPECT_EQ(card_lead_name(b, "none"), std::nullopt);
}

TEST(BoardResetFilters, WithoutABoardNothingHappens) {
  View v = test_view();
  reset_filters(v);
  EXPECT_FALSE(v.notice());
  EXPECT_FALSE(v.board);
}

TEST(BoardResetFilters, ClearsFacetsAndSearchSavesAndTells) {
  View v = test_view();
  auto& b = open_with(v, board_of({lane("a", {cell("Now", {card("x")})})}));
  b.query.facets["tag"] = {"ui"};
  b.query.q = "x";
  b.restore_focus = "x";
  // Past the lane's only card on purpose: a reset that moved or clamped the cursor would change
  // this 4.
  b.focus_card = 4;
  reset_filters(v);
  EXPECT_TRUE(b.query.facets.empty());
  EXPECT_FALSE(b.query.q);
  EXPECT_FALSE(b.restore_focus);
  EXPECT_EQ(b.focus_card, 4u);
  EXPECT_EQ(v.notice(), "filters reset");
  // Loads the query from the preferences file, so a reset that only cleared memory would fail
  // here.
  auto saved = view_store::load_board_query(test_prefs());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->sets.empty());
  EXPECT_FALSE(saved->q);
}

}  // namespace
}  // namespace jiv::client::backlog_board
