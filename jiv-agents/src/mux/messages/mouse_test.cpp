/*
 * Presses the mouse at screen cells and checks which row, message or popup the board reacts with.
 * The target cells are worked out from the board's own layout functions or from the painted frame,
 * so the tests compare the handler's reading of the screen with what is drawn there. BoardMouseRig
 * holds the board, a view and the list of copied texts; its presses pass through the same mouse
 * function as real events.
 */
#include "mux/messages/mouse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mux/input/testing/menu_fixture.h"
#include "mux/messages/columns.h"
#include "mux/messages/paint.h"

namespace proto = jiv::proto;
using namespace jiv::client;
using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;

namespace {

// A 40 × 120 screen: the columns are 30, 30 and 60 wide.
struct BoardMouseRig : jiv::client::testing::MenuFixture {
  Board b;
  std::vector<std::string> copies;
  KeysIo kio;

  explicit BoardMouseRig(const Json& doc) {
    jiv::messages_model::remember(nullptr);
    open_board(b);
    apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(doc)}}, 0);
    // Without a view open_detail opens nothing, so the popup tests depend on this line.
    kio.view = &view;
    kio.copy = [this](const std::string& t) { copies.push_back(t); };
  }
  void press(uint16_t row, uint16_t col) {
    const auto out = mouse(
        view, io, b,
        proto::MouseEvent{row, col, proto::MouseKind{proto::MouseKind::Kind::Press, proto::MouseButton::Left}}, kio, 0);
    EXPECT_EQ(out.kind, MouseOutcome::Kind::Continue);
  }
  BoardPicture pic() const { return picture(b, view, view.rows(), view.cols(), 0); }
  // The header height of the tree: painted lines less the lines that are rows.
  std::size_t tree_head() const { return pic().tree_lines - pic().tree_rows; }
  // The text painted on screen row `row` from column `from`, `n` cells wide.
  std::string painted(uint16_t row, uint16_t from, uint16_t n) const {
    proto::Frame f;
    f.rows = view.rows();
    f.cols = view.cols();
    f.cells.assign(std::size_t(f.rows) * f.cols, proto::Cell{});
    paint_full(b, view.theme, f.cells, f.rows, f.cols, 0);
    std::string out;
    for (uint16_t c = from; c < from + n; ++c) {
      const char32_t ch = f.cells[std::size_t(row) * f.cols + c].c;
      // One character is written per cell, with '?' for those outside ASCII, so a position in the
      // text is also a cell offset.
      out += ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    return out;
  }
};

// ann comes first because her last_ts is the later one, and the two messages run in opposite
// directions, so the sender tells them apart.
Json two_agents() {
  return Json::parse(R"({
    "participants": [{"key": "ka", "name": "ann", "last_ts": "2"}, {"key": "kb", "name": "bo", "last_ts": "1"}],
    "threads": [{"chat_id": "c1", "participants": ["ka", "kb"], "rows": [
      {"id": "m1", "ts": "t1", "from_key": "ka", "to_key": "kb", "body": "hello"},
      {"id": "m2", "ts": "t2", "from_key": "kb", "to_key": "ka", "body": "hey"}]}]})");
}

TEST(MessagesBoardMouse, AFirstPressSelectsARowAndASecondOpensIt) {
  BoardMouseRig r(two_agents());
  // The first 1 skips the screen's top row, tree_head skips the tree's header, and the last 1 is
  // bo's index below ann.
  const auto bo_row = static_cast<uint16_t>(1 + r.tree_head() + 1);
  r.b.column = 2;
  r.press(bo_row, 5);
  EXPECT_EQ(r.b.column, 0);
  EXPECT_EQ(r.b.cursors[0], 1u);
  // The first press moved focus and cursor only; the agent is opened by the second press on the
  // same row.
  EXPECT_FALSE(r.b.agent);
  r.press(bo_row, 5);
  EXPECT_EQ(r.b.agent, "kb");
  EXPECT_EQ(r.b.column, 1);
  // A header line hits no row.
  r.press(2, 40);
  EXPECT_EQ(r.b.column, 1);
  EXPECT_EQ(r.b.cursors[1], 0u);
  EXPECT_FALSE(r.b.chat);
}

TEST(MessagesBoardMouse, APressOnAMessageSelectsItAndCopiesItsId) {
  BoardMouseRig r(two_agents());
  r.b.agent = "ka";
  r.b.chat = "c1";
  r.b.cursors[2] = 0;
  const auto lines = thread_lines(r.b, column_widths(120).conversation);
  std::size_t line = 0;
  while (line < lines.map.size() && lines.map[line] != std::optional<std::size_t>(1)) ++line;
  ASSERT_LT(line, lines.map.size());
  r.press(static_cast<uint16_t>(1 + line), 100);
  EXPECT_EQ(r.b.column, 2);
  EXPECT_EQ(r.b.cursors[2], 1u);
  EXPECT_EQ(r.copies, std::vector<std::string>{"m2"});
}

TEST(MessagesBoardMouse, TheTitlesMarkersOpenTheDetailAndTheConversationPopup) {
  BoardMouseRig r(two_agents());
  r.b.agent = "ka";
  r.b.chat = "c1";
  r.b.cursors[2] = 1;  // bo's message: the detail shows bo
  const std::string title = thread_title(r.b).text;
  const auto p = static_cast<uint16_t>(title.find("  [i]"));
  ASSERT_EQ(title.substr(0, p), "bo");
  // The conversation starts at column 60. The title begins with "bo", so p is 2, and 60 + 2 + 3 =
  // 65 is the cell of the i in "[i]".
  r.press(1, static_cast<uint16_t>(60 + p + 3));
  ASSERT_TRUE(r.b.detail);
  EXPECT_EQ(r.b.detail->key, "kb");
  // Inside the popup a press does nothing; outside it closes the popup.
  const auto placed = r.pic().detail;
  ASSERT_TRUE(placed);
  r.press(static_cast<uint16_t>(placed->top + 1), static_cast<uint16_t>(placed->left + 1));
  EXPECT_TRUE(r.b.detail);
  // Row 39, column 0 is the bottom left corner of the screen, outside the popup.
  r.press(39, 0);
  EXPECT_FALSE(r.b.detail);
  // Five cells further right lies the second marker, whose popup describes the chat and not a
  // participant.
  r.press(1, static_cast<uint16_t>(60 + p + 8));
  ASSERT_TRUE(r.b.detail);
  EXPECT_EQ(r.b.detail->popup.rows[1], jiv::popup::PopupRow(jiv::popup::Legend{"chat", "c1"}));
}

// Sixty agents do not fit on 40 rows, and a cursor at 55 makes the tree scroll. The name painted
// on a screen row is read first, then that row is pressed, and the selected agent must have that
// name.
TEST(MessagesBoardMouse, APressOnAScrolledTreeSelectsTheRowPaintedUnderIt) {
  Json doc = Json::parse(R"({"participants": [], "threads": []})");
  for (int i = 0; i < 60; ++i) {
    char name[8];
    // Two digits give names of equal length, so alphabetical order is also numeric order and three
    // characters are enough to read one back.
    std::snprintf(name, sizeof name, "a%02d", i);
    doc["participants"].push_back({{"key", std::string("k") + name}, {"name", name}});
  }
  BoardMouseRig r(doc);
  r.b.sort_az = true;
  r.b.cursors[0] = 55;
  for (const uint16_t row : {uint16_t(3), uint16_t(20), uint16_t(38)}) {
    const std::string shown = r.painted(row, 0, 30);
    const auto at = shown.find('a');
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string name = shown.substr(at, 3);
    r.press(row, 5);
    const auto rows = r.b.tree_rows();
    ASSERT_LT(r.b.cursors[0], rows.size());
    EXPECT_EQ(std::get<AgentRow>(rows[r.b.cursors[0]]).name, name) << "row " << row;
    // The press moved the cursor, so it goes back to 55 and the next row is tried from the same
    // starting position.
    r.b.cursors[0] = 55;
  }
}

}  // namespace
