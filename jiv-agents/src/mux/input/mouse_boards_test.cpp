#include "mux/input/mouse_boards.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/bell/panel.h"
#include "mux/input/testing/mouse_fixture.h"
#include "mux/view/chrome_hit.h"
#include "mux/view/view_modals.h"

namespace jiv::client {
namespace {

using K = proto::MouseKind::Kind;
using B = proto::MouseButton;
using messages_view::BoardPicture;
using messages_view::MessagesBoard;

proto::MouseEvent at(uint16_t row, uint16_t col, K k = K::Press, B b = B::Left) {
  return proto::MouseEvent{row, col, proto::MouseKind{k, b}};
}

// An 80-column terminal 24 rows high: the board's columns are 20, 20 and 40
// wide. A stand-in board: two header lines over three agents, one header line
// over two chats, and a conversation of three messages over five lines.
struct Board : testing::MouseFixture {
  MessagesBoard b;
  BoardPicture pic;
  messages_view::BoardDoors doors;
  std::vector<std::string> done;  ///< what the board's doors were asked, in order

  Board() {
    view.resize(24, 80);
    pic.tree_lines = 5;
    pic.tree_rows = 3;
    pic.chats_lines = 3;
    pic.chat_rows = 2;
    pic.thread = {{false, 0}, {false, 0}, {false, std::nullopt}, {false, 1}, {false, 2}};
    pic.thread_title = "thread  [i]  [c]";
    pic.message_ids = {"m-0", "", "m-2"};
    doors.act = [this](MessagesBoard& bb, uint8_t c) -> std::optional<std::string> {
      done.push_back("act " + std::to_string(c) + ":" + std::to_string(bb.selected[c]));
      return std::nullopt;
    };
    doors.open_detail = [this](MessagesBoard&) { done.push_back("detail"); };
    doors.open_chat_popup = [this](MessagesBoard&) { done.push_back("chat popup"); };
    doors.close_detail = [this](MessagesBoard&) { done.push_back("close detail"); };
    doors.copy_value = [this](const std::string& id) { done.push_back("copy " + id); };
  }
  MouseOutcome press(uint16_t row, uint16_t col, K k = K::Press) {
    return messages_view::mouse(view, io, b, pic, doors, at(row, col, k));
  }
};

TEST(MouseBoards, ColumnWidthsFollowTheTerminal) {
  struct Case {
    uint16_t cols, w1, w2, w3;
  };
  for (const Case c :
       {Case{80, 20, 20, 40}, Case{40, 14, 13, 13}, Case{60, 15, 15, 30}, Case{59, 14, 14, 31}, Case{20, 10, 5, 5}}) {
    const auto got = messages_view::columns(c.cols);
    EXPECT_EQ(got.w1, c.w1) << c.cols;
    EXPECT_EQ(got.w2, c.w2) << c.cols;
    EXPECT_EQ(got.w3, c.w3) << c.cols;
  }
}

TEST(MouseBoards, FirstClickSelectsASecondActivates) {
  Board f;
  // Screen row 3 is the first agent row below the two header lines.
  f.press(4, 5);
  EXPECT_EQ(f.b.selected[0], 1u);
  EXPECT_TRUE(f.done.empty());
  f.press(4, 5);
  EXPECT_EQ(f.done, std::vector<std::string>{"act 0:1"});
  EXPECT_TRUE(f.b.keys_to_board);
  // Below the list nothing is hit.
  f.press(9, 5);
  EXPECT_EQ(f.b.selected[0], 1u);
  EXPECT_EQ(f.done.size(), 1u);
  // A failing activation ends the pre-pass with its text.
  f.doors.act = [](MessagesBoard&, uint8_t) -> std::optional<std::string> { return "board send failed: gone"; };
  EXPECT_EQ(f.press(4, 5), (MouseOutcome{MouseOutcome::Kind::Error, "board send failed: gone"}));
}

TEST(MouseBoards, OnlyALeftPressActsAndHoverIsCleared) {
  Board f;
  f.view.side.hovered_row = 3;
  for (K k : {K::Release, K::Move, K::WheelUp, K::Drag}) f.press(4, 5, k);
  EXPECT_EQ(f.b.selected[0], 0u);
  EXPECT_FALSE(f.b.keys_to_board);
  EXPECT_FALSE(f.view.side.hovered_row);
}

TEST(MouseBoards, ChatsListNeedsASelectedAgent) {
  Board f;
  f.press(3, 25);
  EXPECT_EQ(f.b.column, 1);
  EXPECT_EQ(f.b.selected[1], 1u);
  f.pic.chat_rows.reset();
  f.b.selected[1] = 0;
  for (uint16_t row = 2; row < 10; ++row) f.press(row, 25);
  EXPECT_EQ(f.b.selected[1], 0u);
  EXPECT_TRUE(f.done.empty());
}

TEST(MouseBoards, HeaderLabelsSwitchFilters) {
  struct Case {
    uint16_t col;
    uint8_t agents, chats;
  };
  // Agents header at 2-4 and 10-19; chats header relative to column 20: 0-4, 7-12, 15-21.
  const std::vector<Case> cases = {{1, 9, 9},  {2, 0, 9},  {10, 1, 9}, {19, 1, 9}, {20, 9, 0},
                                   {25, 9, 9}, {26, 9, 9}, {27, 9, 1}, {35, 9, 2}, {42, 9, 9}};
  for (const auto& c : cases) {
    Board f;
    f.b.agents_filter = 9, f.b.chats_filter = 9;
    f.b.selected[0] = f.b.selected[1] = 2;
    f.press(1, c.col);
    EXPECT_EQ(f.b.agents_filter, c.agents) << c.col;
    EXPECT_EQ(f.b.chats_filter, c.chats) << c.col;
    // A label that switched resets its column's selection; a miss keeps it.
    EXPECT_EQ(f.b.selected[0], c.agents == 9 ? 2u : 0u) << c.col;
    EXPECT_EQ(f.b.selected[1], c.chats == 9 ? 2u : 0u) << c.col;
  }
}

TEST(MouseBoards, SortLabelRowPicksTheSection) {
  struct Case {
    bool by_last;
    uint16_t col;
    uint8_t want;
  };
  // "Agents · last" is 13 columns, "Agents · a-z" 12; " | " then "Archive".
  for (const Case c : {Case{true, 12, 0}, Case{true, 13, 7}, Case{true, 16, 1}, Case{true, 22, 1}, Case{true, 23, 7},
                       Case{false, 11, 0}, Case{false, 15, 1}, Case{false, 14, 7}}) {
    Board f;
    f.view.resize(24, 120);  // an agents column 30 wide holds the whole row
    f.b.agents_section = 7;
    f.b.sort_by_last = c.by_last;
    f.press(2, c.col);
    EXPECT_EQ(f.b.agents_section, c.want) << c.by_last << " " << c.col;
  }
}

TEST(MouseBoards, ThreadTitleMarkersAreFoundByDisplayWidth) {
  // The conversation starts at column 40; "[i]" sits 2 columns after the title
  // text, the chat mark 7 after it. A title of wide and accented characters
  // spans fewer columns than bytes.
  struct Case {
    std::string title;
    uint16_t rel;
    std::vector<std::string> want;
  };
  const std::string wide = "日本 ç";  // 6 columns, 9 bytes
  const std::vector<Case> cases = {
      {"thread  [i]  [c]", 0, {"detail"}},
      {"thread  [i]  [c]", 6, {}},
      {"thread  [i]  [c]", 8, {"detail"}},
      {"thread  [i]  [c]", 11, {}},
      {"thread  [i]  [c]", 13, {"chat popup"}},
      {wide + "  [i]  [c]", 8, {"detail"}},
      {wide + "  [i]  [c]", 13, {"chat popup"}},
      {wide + "  [i]  [c]", 11, {}},
      {"no marker", 3, {"detail"}},
      {"no marker", 9, {}},
  };
  for (const auto& c : cases) {
    Board f;
    f.pic.thread_title = c.title;
    f.press(1, 40 + c.rel);
    EXPECT_EQ(f.done, c.want) << c.title << " +" << c.rel;
    EXPECT_EQ(f.b.column, 2);
  }
}

TEST(MouseBoards, MessageClickSelectsAndCopiesItsId) {
  Board f;
  f.press(1 + 4, 50);  // line 4: message 2
  EXPECT_EQ(f.b.selected[2], 2u);
  EXPECT_EQ(f.done, std::vector<std::string>{"copy m-2"});
  f.done.clear();
  f.press(1 + 3, 50);  // line 3: message 1, whose id is empty
  EXPECT_EQ(f.b.selected[2], 1u);
  EXPECT_TRUE(f.done.empty());
  f.press(1 + 2, 50);  // a line of no message
  EXPECT_EQ(f.b.selected[2], 1u);
}

TEST(MouseBoards, LongListsScrollToKeepTheSelection) {
  Board f;
  // 40 agent lines under two header lines on a 24-row terminal: 22 shown, as the painter shows them.
  f.pic.tree_lines = 42;
  f.pic.tree_rows = 40;
  f.b.selected[0] = 30;
  // top = min(max(30 + 2 - 21, 0), 42 - 22) = 11: row 1 shows line 11, item 9.
  f.press(1 + 5, 3);
  EXPECT_EQ(f.b.selected[0], 14u);
  // A long thread keeps its highlighted line on screen.
  f.pic.thread.assign(40, {false, 0});
  f.pic.thread[35] = {true, 2};
  f.pic.thread[30] = {false, 1};
  // v = 22, top = min(max(35 - 21, 0), 40 - 22) = 14: row 17 shows line 30.
  f.press(17, 50);
  EXPECT_EQ(f.b.selected[2], 1u);
}

TEST(MouseBoards, SessionDetailTakesThePressFirst) {
  Board f;
  f.pic.detail = messages_view::Block{5, 30, 6, 20};
  f.press(7, 35);
  EXPECT_TRUE(f.done.empty());
  f.press(4, 5);
  EXPECT_EQ(f.done, std::vector<std::string>{"close detail"});
  EXPECT_EQ(f.b.selected[0], 0u);
  f.pic.detail.reset();
  f.pic.second_layer = true;
  f.press(4, 5);
  EXPECT_EQ(f.b.selected[0], 0u);
}

TEST(MouseBoards, TopRowCarriesTheSidelineTabs) {
  Board f;
  const auto spans = sideline_geom::top_row_spans(f.view);
  ASSERT_EQ(spans.size(), 2u);
  f.press(0, spans[1].start);
  EXPECT_EQ(f.view.overlays.open, Overlay::Messages);
  f.press(0, spans[0].start);
  EXPECT_FALSE(f.view.overlays.open);
  EXPECT_EQ(f.b.selected[0], 0u);
}

TEST(MouseBoards, OrgBoardGetsItsEventsOneRowUpInTheSideline) {
  Board f;
  std::vector<proto::MouseEvent> got;
  boards::BoardHandlers h;
  h.org_mouse = [&](const proto::MouseEvent& e) -> std::optional<std::string> {
    got.push_back(e);
    return std::nullopt;
  };
  const auto spans = sideline_geom::top_row_spans(f.view);
  boards::org_in_sideline(f.view, f.io, h, at(5, 3, K::Drag));
  boards::org_in_sideline(f.view, f.io, h, at(0, spans[1].start, K::Move));
  EXPECT_FALSE(f.view.overlays.open);
  boards::org_in_sideline(f.view, f.io, h, at(0, spans[1].start));
  EXPECT_EQ(f.view.overlays.open, Overlay::Messages);
  // The bell button's columns, wherever the top row's tabs end.
  const auto [from, to] = bell::button_range(f.view.bell, bell::questions_of(f.view), f.view.cols());
  ASSERT_LT(from, to);
  boards::org_in_sideline(f.view, f.io, h, at(0, to));
  EXPECT_FALSE(f.view.overlays.bell_open) << "the end column is not the button's";
  boards::org_in_sideline(f.view, f.io, h, at(0, from));
  EXPECT_TRUE(f.view.overlays.bell_open);
  boards::org_in_sideline(f.view, f.io, h, at(0, static_cast<uint16_t>(to - 1)));
  EXPECT_FALSE(f.view.overlays.bell_open) << "a second press toggles it shut";
  boards::org_full(f.view, h, at(0, 7, K::Release));
  EXPECT_EQ(got, (std::vector<proto::MouseEvent>{at(4, 3, K::Drag), at(0, 7, K::Release)}));
  h.org_mouse = [](const proto::MouseEvent&) -> std::optional<std::string> { return "org send failed: x"; };
  EXPECT_EQ(boards::org_full(f.view, h, at(3, 3)), (MouseOutcome{MouseOutcome::Kind::Error, "org send failed: x"}));
}

TEST(MouseBoards, BacklogLinksOpenOnlyOnThePlainBoard) {
  Board f;
  std::vector<std::string> opened;
  bool plain = false;
  boards::BoardHandlers h;
  h.backlog_plain = [&] { return plain; };
  h.link_at = [](uint16_t row, uint16_t col) -> std::optional<std::string> {
    if (row == 3 && col >= 10 && col < 16) return std::string("N-42");
    return std::nullopt;
  };
  h.open_link = [&](const std::string& l) { opened.push_back(l); };
  boards::backlog_link_click(f.view, h, true, at(3, 12));  // the facet popup is open
  plain = true;
  boards::backlog_link_click(f.view, h, true, at(3, 12));
  boards::backlog_link_click(f.view, h, false, at(3, 20));
  open_create(f.view);  // a modal over the full board
  boards::backlog_link_click(f.view, h, true, at(3, 12));
  boards::backlog_link_click(f.view, h, false, at(3, 12));
  EXPECT_EQ(opened, (std::vector<std::string>{"N-42", "N-42"}));
}

}  // namespace
}  // namespace jiv::client
