/*
 * Checks the text and roles the board renders by building a small board from records, opening it
 * in a test view and comparing lines. The path is the painter's own: a body key for a width, then
 * the cached build, whose lines are read back out of the memo held by the view. Tests steer the
 * result by setting focus, layout, query and facets directly on the open view between calls.
 * Expected positions depend on the fixtures, as sparse lanes carry just the cells given while full
 * lanes carry the six fixed columns.
 */
#include "mux/backlog_board/render.h"

#include <gtest/gtest.h>

#include "board/backlog_model/testing/fixtures.h"
#include "mux/backlog_board/testing/board_fixture.h"

namespace jiv::client::backlog_board {
namespace {

using namespace testing;
using backlog_style::BRole;

// The cached builder returns only the selection and follow result, so the lines are copied from
// the memo right after the call. Pass `res` to get that result as well.
std::vector<BLine> body_of(const BoardView& b, size_t width, BodyResult* res = nullptr) {
  const BodyResult r = board_body_cached(b, body_key(b, width), width);
  if (res) *res = r;
  return b.body_memo->lines;
}

std::vector<std::string> texts(const std::vector<BLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// compare clips at the end of `s`, so a line shorter than the prefix yields false instead of
// throwing.
bool starts(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

size_t count_starting(const std::vector<BLine>& lines, std::string_view p) {
  size_t n = 0;
  for (const auto& l : lines) n += starts(l.text, p);
  return n;
}

// With one lane the body is three lines: the summary, the column header and the card. focus_col 1
// is the Now column in the default layout, which is what puts the cursor mark on the card.
TEST(BoardBody, OneLaneHasNoHeaderAndNoRule) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("only", {cell("Now", {card("a-1", "first")})})}));
  b.focus_col = 1;
  const auto lines = body_of(b, 80);
  EXPECT_EQ(count_starting(lines, "▸ only") + count_starting(lines, "▾ only") + count_starting(lines, "─"), 0u);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "Now  1");
  EXPECT_EQ(lines[2].text, "▸  a-1 first");
  EXPECT_EQ(lines[2].role_at(3), BRole::Accent);
}

// The focused lane is b, and column 2 is Next. The lines expected from lane a on are its header
// and rule, b's header and rule, "Next  1", the card, then c's header and rule, which end the
// body.
TEST(BoardBody, ThreeLanesShowOnlyTheFocusedLanesColumns) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1")})}),
                                   sparse_lane("b", {cell("Next", {card("b-1")})}),
                                   sparse_lane("c", {cell("Now", {card("c-1")})})}));
  b.focus_lane = 1;
  b.focus_col = 2;
  const auto t = texts(body_of(b, 80));
  // Returns the index of the first line with the prefix, or t.size() when there is none, which is
  // why `c` is asserted to be below the size before neighbours are indexed.
  auto at = [&](std::string_view p) {
    for (size_t i = 0; i < t.size(); ++i)
      if (starts(t[i], p)) return i;
    return t.size();
  };
  const size_t a = at("▸ a"), bh = at("▾ b"), c = at("▸ c");
  ASSERT_LT(c, t.size());
  EXPECT_TRUE(starts(t[a + 1], "─"));
  EXPECT_EQ(bh, a + 2) << "the folded lane is its header and rule";
  EXPECT_TRUE(starts(t[bh + 1], "─"));
  EXPECT_EQ(t[bh + 2], "Next  1");
  EXPECT_EQ(t[bh + 3], "▸  b-1 t");
  EXPECT_EQ(c, bh + 4);
  EXPECT_TRUE(starts(t[c + 1], "─"));
  EXPECT_EQ(t.size(), c + 2);
  EXPECT_NE(t[a].find("Now 1"), std::string::npos) << t[a];
}

// The two layouts are told apart by their headers. Stacked, a column header has a line to itself
// with two spaces before the count; side by side, one line holds both headers with a single space.
// In both, `selected` must index the line of the focused card so that scrolling can follow it.
TEST(BoardBody, ColumnsStackAt89AndStandSideBySideAt90) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1")}), cell("Next", {card("b-1")})})}));
  b.focus_col = 1;
  BodyResult res;
  auto narrow = texts(body_of(b, 89, &res));
  EXPECT_NE(std::find(narrow.begin(), narrow.end(), "Next  1"), narrow.end());
  EXPECT_TRUE(res.follow);
  EXPECT_EQ(narrow[res.selected], "▸  a-1 t");
  auto wide = body_of(b, 90, &res);
  bool side_by_side = false;
  for (const auto& l : wide)
    side_by_side |= l.text.find("Now 1") != std::string::npos && l.text.find("Next 1") != std::string::npos;
  EXPECT_TRUE(side_by_side);
  ASSERT_TRUE(res.follow);
  EXPECT_TRUE(wide[res.selected].selected);
  EXPECT_NE(wide[res.selected].text.find("▸  a-1"), std::string::npos);
}

// The column where the second and third blocks begin on the header row.
std::pair<size_t, size_t> block_starts(const BoardView& b, size_t width, const std::string& second,
                                       const std::string& third) {
  const auto lines = body_of(b, width);
  std::string row;  // the header row: the first that names the second block
  for (const auto& l : lines)
    if (row.empty() && l.text.find(second + " ") != std::string::npos) row = l.text;
  // The prefix is measured in screen columns, not bytes, because separators and marks may take
  // several bytes in UTF-8. A missing name comes back as npos.
  auto col_of = [&](const std::string& name) {
    const size_t at = row.find(name + " ");
    return at == std::string::npos ? at : chrome::str_cols(row.substr(0, at));
  };
  return {col_of(second), col_of(third)};
}

// At 120 columns with four blocks, three columns go to the gaps. A 50 percent focus takes 60,
// leaving 57, or 19 for each other block, so the second starts at 61 and the third at 61 + 19 + 1
// = 81. At 25 percent the focus takes 30 and the others 29, giving 31 and 61.
TEST(BoardBody, TheFocusedBlocksShareAndTheTwelveColumnFloor) {
  View v = test_view();
  auto& b = open_with(v, board_of({lane("a")}));
  b.layout.columns = {"In Progress", "Now", "Next", "Later"};
  b.layout.focus_pct = 50;
  EXPECT_EQ(block_starts(b, 120, "Now", "Next"), (std::pair<size_t, size_t>{61, 81})) << "60 then 19 each";
  b.layout.focus_pct = 25;
  EXPECT_EQ(block_starts(b, 120, "Now", "Next"), (std::pair<size_t, size_t>{31, 61})) << "30 then 29 each";

  // Eight empty columns at width 90, the narrowest side by side layout. A half-width focus would
  // leave the other seven about (90 - 45 - 7) / 7 = 5 columns each. The expected starts give the
  // focused block 12 and the next one 10: 12 + 1 = 13, then 13 + 10 + 1 = 24.
  backlog_model::Lane eight;
  eight.title = "a";
  b.layout.columns.clear();
  for (int i = 1; i <= 8; ++i) {
    eight.cells.push_back(cell("c" + std::to_string(i), {}));
    b.layout.columns.push_back("c" + std::to_string(i));
  }
  b.board = board_of({eight});
  b.layout.focus_pct = 50;
  EXPECT_EQ(block_starts(b, 90, "c2", "c3"), (std::pair<size_t, size_t>{13, 24})) << "F 12 and M 10";
}

TEST(BoardBody, ACellShowingFewerCardsThanItsTotal) {
  View v = test_view();
  std::vector<backlog_model::Card> five;
  for (int i = 0; i < 5; ++i) five.push_back(card("n-" + std::to_string(i)));
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", five, 7)})}));
  const auto t = texts(body_of(b, 80));
  EXPECT_EQ(t[1], "Now  5/7");
  EXPECT_EQ(t[7], "+2 more");
}

TEST(BoardBody, TheSummaryLinesFlowPart) {
  using backlog_model::testing::js;
  // `flow` is the JSON put in the board's flow statistics, and `tail` is the text expected after
  // the column counts. The third case shows that the last week counts: 1 + 2 gives 3, and the 9
  // before it is left out. In the fourth, a negative or non-numeric count adds 0 and a median
  // given as text reads n/a.
  struct Case {
    const char* flow;
    const char* tail;
  } cases[] = {
      {R"({"available":false})", "│ flow: unavailable"},
      {R"({"available":false,"reason":"no ledger"})", "│ flow: no ledger"},
      {R"({"deliveries":{"weeks":[{"code":9},{"code":1,"doc":2}]},"cycle":{"median_days":3},"open_prs":{"count":4}})",
       "│ 3 shipped this week · cycle 3.0d median · 4 open PRs"},
      {R"({"deliveries":{"weeks":[{"code":-1,"doc":"x"}]},"cycle":{"median_days":"3"}})",
       "│ 0 shipped this week · cycle n/a · 0 open PRs"},
  };
  for (const auto& c : cases) {
    View v = test_view();
    auto board = board_of({lane("a", {cell("Now", {card("a-1")}), cell("Done", {card("d-1")}, 4)})});
    board.stats.totals = {{"Now", 1}, {"Done", 4}};
    board.stats.flow = js(c.flow);
    auto& b = open_with(v, board);
    const std::string summary = body_of(b, 200)[0].text;
    EXPECT_EQ(summary, std::string("Now 1 · Done 4 · Done 4 ") + c.tail);
    EXPECT_EQ(body_of(b, 200)[0].base, BRole::Muted);
  }
}

// Errors come right after the summary line and before the no-match line. Once the board is reset
// there is no summary, so the body is a single line: the reading notice, or the error if one is
// set.
TEST(BoardBody, ErrorsNoMatchesAndTheUnreadBoard) {
  View v = test_view();
  auto& b = open_with(v, board_of({lane("a")}));
  b.errors = {"claim sweep failed; claims shown from graph status only"};
  b.query.q = "title:zz";
  auto t = texts(body_of(b, 80));
  EXPECT_EQ(t[1], "! claim sweep failed; claims shown from graph status only");
  EXPECT_EQ(t[2], "no cards match: title:zz");
  b.board.reset();
  b.errors.clear();
  EXPECT_EQ(texts(body_of(b, 80)), std::vector<std::string>{"reading board..."});
  b.errors = {"boom"};
  EXPECT_EQ(texts(body_of(b, 80)), std::vector<std::string>{"! boom"});
}

// Equal keys must not build again. Cursor, epoch and focus width are each changed alone, so each
// has to add one build, even though the columns are stacked at width 80 and the focus width does
// not show there.
TEST(BoardBody, ARepaintWithoutChangeIsServedFromTheMemo) {
  View v = test_view();
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {card("a-1"), card("a-2")})})}));
  body_of(b, 80);
  body_of(b, 80);
  EXPECT_EQ(b.body_memo->builds, 1u);
  b.focus_card = 1;
  body_of(b, 80);
  EXPECT_EQ(b.body_memo->builds, 2u);
  ++b.board_epoch;
  body_of(b, 80);
  EXPECT_EQ(b.body_memo->builds, 3u);
  b.layout.focus_pct = 30;
  body_of(b, 80);
  EXPECT_EQ(b.body_memo->builds, 4u) << "the focus width changes the wide layout";
}

// The first column is the cursor mark and the second the claimed or blocked mark. At width 8 the
// title is cut to its first letter. An index past the cell's cards or a lane past the board gives
// an empty line.
TEST(BoardCardLine, MarksOfTheSelectedClaimedAndBlockedCards) {
  View v = test_view();
  auto claimed = card("a-1", "claimed");
  claimed.claimed = true;
  auto blocked = card("a-2", "blocked");
  blocked.blocked = true;
  auto& b = open_with(v, board_of({sparse_lane("a", {cell("Now", {claimed, blocked})})}));
  b.focus_col = 1;
  const BLine first = card_line(b, 0, "Now", 0, 80);
  EXPECT_EQ(first.text, "▸● a-1 claimed");
  EXPECT_TRUE(first.selected);
  EXPECT_EQ(card_line(b, 0, "Now", 1, 80).text, " ⊘ a-2 blocked");
  EXPECT_EQ(card_line(b, 0, "Now", 1, 8).text, " ⊘ a-2 b");
  EXPECT_EQ(card_line(b, 0, "Now", 2, 80).text, "");
  EXPECT_EQ(card_line(b, 3, "Now", 0, 80).text, "");
}

// Labels reads "none on any node" while the board offers no tags, even with a tag chosen in the
// query. At width 40 the first two pills take 32 columns, and the next would add 12 with its
// separator, so the line breaks between pills.
TEST(BoardFilterBar, PillsTheirDefaultsAndWrapping) {
  View v = test_view();
  auto board = board_of({});
  auto& b = open_with(v, board);
  b.query.facets["tag"] = {"ui"};
  b.query.facets["status"] = {"ready", "idea"};
  const auto one = filter_bar_lines(b, *b.board, 500);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text,
            "Search: any │ Status: ready,idea │ Type: any │ Priority: any │ Milestone: any │ Labels: none on any node │ "
            "Project: any │ Lead: any");
  EXPECT_EQ(one[0].role_at(0), BRole::Muted);
  EXPECT_EQ(one[0].role_at(8), BRole::Plain);
  b.board->facets.tags = {"ui"};
  const auto wrapped = filter_bar_lines(b, *b.board, 40);
  ASSERT_GE(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0].text, "Search: any │ Status: ready,idea");
  EXPECT_NE(wrapped[2].text.find("Labels: ui"), std::string::npos) << wrapped[2].text;
  for (const auto& l : wrapped) EXPECT_LE(l.width(), 40u);
}

// A facet holding one empty string joins to empty text, unlike an absent facet, which reads "any".
// One such facet still leaves the Project pill in place; it goes only when both are empty.
TEST(BoardFilterBar, ProjectAndLeadLeftOutOnlyWhenBothJoinEmpty) {
  View v = test_view();
  auto& b = open_with(v, board_of({}));
  b.query.facets["project"] = {""};
  EXPECT_NE(filter_bar_lines(b, *b.board, 500)[0].text.find("Project: "), std::string::npos);
  b.query.facets["lead"] = {""};
  EXPECT_EQ(filter_bar_lines(b, *b.board, 500)[0].text.find("Project"), std::string::npos);
}

TEST(BoardDetail, NothingFocusedAndTheMemo) {
  View v = test_view();
  auto& b = open_with(v, board_of({}));
  DetailKey key{std::nullopt, false, 0, 40, 0};
  EXPECT_EQ(detail_lines_cached(b, key, false, std::nullopt, 40), BodyResult{});
  EXPECT_EQ(texts(b.detail_memo->lines), std::vector<std::string>{"no card under the cursor"});
  // Emptying the stored lines by hand makes a rebuild visible: if the second call built again, the
  // text would be back.
  b.detail_memo->lines.clear();
  detail_lines_cached(b, key, false, std::nullopt, 40);
  EXPECT_TRUE(b.detail_memo->lines.empty()) << "an equal key is served from the memo";
}

// The facet list offers only the kinds the board has values for, here epic and tag, after two
// leading rows. In the column picker, lane a has six columns and Now is already in the layout, so
// five hidden ones follow the two listed: 2 + 2 + 5 rows.
TEST(BoardPopups, FacetListValuesColumnsAndKeys) {
  View v = test_view();
  auto board = board_of({lane("a", {cell("Now", {card("a-1")})})});
  board.facets.tags = {"ui", "api"};
  board.facets.epics = {{"E1", "Big"}};
  auto& b = open_with(v, board);
  EXPECT_FALSE(facet_popup(b));
  EXPECT_FALSE(colpick_popup(b));
  b.query.facets["tag"] = {"api"};
  b.facet_popup = FacetPopup{};
  auto p = facet_popup(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->chrome.title, "backlog filters");
  ASSERT_EQ(p->rows.size(), 4u);
  EXPECT_EQ(std::get<popup::Item>(p->rows[2]).label, "epic: any");
  EXPECT_EQ(std::get<popup::Item>(p->rows[3]).label, "tag: api");
  // This opens the value level for tags; the 2 given here comes back as the popup's selection.
  b.facet_popup = FacetPopup{FacetPopup::Level::Values, FacetKind::Tag, 2, 0};
  p = facet_popup(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->chrome.title, "filter: tag");
  EXPECT_EQ(p->chrome.footer, "space toggle - enter done - esc back");
  EXPECT_EQ(std::get<popup::Item>(p->rows[4]).label, "any");
  EXPECT_EQ(std::get<popup::Item>(p->rows[5]).label, "[ ] ui");
  EXPECT_EQ(std::get<popup::Item>(p->rows[6]).label, "[x] api");
  EXPECT_EQ(p->selection, 2u);

  b.layout.columns = {"Now", "Gone"};
  b.focus_col = 0;
  b.colpick = 1;
  auto c = colpick_popup(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chrome.footer, "enter show/hide - h/l order - +/- focus 50% - esc close");
  const auto& first = std::get<popup::Item>(c->rows[2]);
  EXPECT_EQ(first.glyph + first.label, "*Now  (focus)");
  const auto& gone = std::get<popup::Item>(c->rows[3]);
  EXPECT_EQ(gone.glyph + gone.label, "oGone");
  EXPECT_EQ(std::get<popup::Item>(c->rows[4]).label, "In Progress") << "the first lane's hidden columns follow";
  EXPECT_EQ(c->rows.size(), 2u + 2u + 5u);

  auto k = board_keys_popup();
  EXPECT_EQ(k.chrome.title, "backlog keys");
  EXPECT_EQ(std::get<popup::Header>(k.rows[0]).text, "read");
  EXPECT_EQ(std::get<popup::Item>(k.rows[3]).label, "/ find - f filter - r re-read");
  EXPECT_EQ(k.rows.size(), 3u * 2u + 7u + 1u + 2u);
}

}  // namespace
}  // namespace jiv::client::backlog_board
