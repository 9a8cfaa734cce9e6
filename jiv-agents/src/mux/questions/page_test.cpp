/*
 * Checks the text and the drawn cells of a question's detail page. Most cases take one fixture
 * with two options, change a few fields and search the string that page_text builds. The later
 * ones draw into a cell buffer and turn it back into UTF-8 rows, so that the hint, the status and
 * the notes box are checked where they land on the screen. Ages count from one fixed clock value,
 * so the day of the run does not matter.
 */
#include "mux/questions/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mux/settings/theme.h"

using namespace jiv::client;
using namespace jiv::client::questions;
using jiv::needs_overlay::QuestionOption;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

Detail with_options() {
  Detail d;
  d.item.id = "q-00000001";
  d.item.kind = "question";
  d.item.state = "open";
  d.item.title = "Which store?";
  d.item.ready = true;
  d.item.options = {QuestionOption{1, "sqlite", std::nullopt, {"known"}, {"locks"}},
                    QuestionOption{2, "files", std::string("move on"), {}, {}}};
  return d;
}

bool has_line(const std::string& text, const std::string& line) {
  // The newline put in front lets the first line match like the others, and those around `line`
  // force a match of whole lines. `line` may hold newlines itself and then matches a run of lines.
  // A last line with no newline after it is not found.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(QuestionPage, TheTextHoldsEveryBlockInOrderWithNotRecordedForMissingRisks) {
  Detail d = with_options();
  d.item.asker = jiv::needs_overlay::QuestionAsker{"ada", std::nullopt, std::string("codex"), std::nullopt, std::nullopt};
  d.item.node = "n-1";
  d.item.body = "Longer text";
  d.item.blocked_because = "  blocked on it  ";
  // Blanks alone count as nothing recorded: the check on this heading below expects NOT RECORDED
  // under it.
  d.item.meanwhile = "   ";
  d.item.recommendation = jiv::needs_overlay::QuestionRecommendation{2, "simpler", std::string("slower")};
  // The choice and the recommendation name the same option, so its line has to carry both marks,
  // the selected one first.
  d.choice = 2;
  d.delegate = true;
  d.notes = "check logs";
  const std::string text = page_text(d, kNow);
  const std::vector<std::string> order = {"# Which store?", "ada \u00b7 codex \u00b7 node n-1 \u00b7  open", "Longer text",
                                          "## why asked", "blocked on it", "## why these options", "NOT RECORDED",
                                          "## options", "1. sqlite", "   + known", "   - locks",
                                          "2. files  [selected]  [recommended]", "0. none of these",
                                          "## recommended", "option 2 \u00b7 simpler \u00b7 downside: slower",
                                          "## reversible", "## meanwhile", "## not thought through", "## answer",
                                          "agents decide: the team over the node decides a reversible call",
                                          "notes: check logs"};
  // Each search starts behind the previous match, so the loop proves the order as well as the
  // presence of the blocks.
  std::size_t at = 0;
  for (const auto& line : order) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n---\n" << text;
    at = found + line.size();
  }
  // `reversible` is unset here, and the cost heading is shown only for the exact text `costly`.
  EXPECT_FALSE(has_line(text, "## cost if wrong"));
  EXPECT_TRUE(has_line(text, "## meanwhile\n\nNOT RECORDED")) << text;
  // The option's `next` is not shown on the page.
  EXPECT_EQ(text.find("move on"), std::string::npos);
}

TEST(QuestionPage, TitleBodyCostAndMarks) {
  Detail d = with_options();
  d.item.title = "";
  d.item.body = "";
  EXPECT_TRUE(has_line(page_text(d, kNow), "# (no title)"));
  d.item.title = "Same";
  d.item.body = "Same";
  const std::string same = page_text(d, kNow);
  // The second search starts four characters on, the length of the title, and so would find a body
  // repeated below an equal title.
  EXPECT_EQ(same.find("Same", same.find("Same") + 4), std::string::npos) << same;
  for (const auto& [rev, shown] : std::vector<std::pair<std::string, bool>>{{"costly", true}, {"Costly", false}, {" costly", false}}) {
    d.item.reversible = rev;
    EXPECT_EQ(has_line(page_text(d, kNow), "## cost if wrong"), shown) << rev;
  }
  // Choice 0 stands for none of these and is marked like a numbered option.
  d.choice = 0;
  EXPECT_TRUE(has_line(page_text(d, kNow), "0. none of these  [selected]"));
  Detail none = with_options();
  none.item.options.clear();
  const std::string bare = page_text(none, kNow);
  EXPECT_TRUE(has_line(bare, "## options"));
  // Without options the heading stays, but the 0 line goes, as there is nothing to turn down.
  EXPECT_EQ(bare.find("none of these"), std::string::npos);
  EXPECT_EQ(key_hint(none), "Enter answer \u00b7 j/k scroll \u00b7 n notes \u00b7 Esc close");
}

TEST(QuestionPage, TheMetaLineAgesStatesAndMissing) {
  // 07:00:01 lies 3599 seconds before the clock, which is 59 whole minutes; one second more makes
  // 3600 and the hour form begins.
  EXPECT_EQ(age_text("2027-01-15T07:00:01Z", kNow), "59m");
  EXPECT_EQ(age_text("2027-01-15T07:00:00Z", kNow), "1h");
  EXPECT_EQ(age_text("", kNow), "");
  // A stamp later than the clock has to give 0m; a plain unsigned difference would wrap to a huge
  // age.
  EXPECT_EQ(age_text("2030-01-01T00:00:00Z", kNow), "0m");
  Detail d = with_options();
  // The state still says open, but `settled` wins and the line reads answered.
  d.item.settled = true;
  d.item.ready = false;
  const std::string text = page_text(d, kNow);
  // An empty `missing` list still leaves its label with the blank after it, since has_line
  // compares up to the newline.
  EXPECT_TRUE(has_line(text, "? \u00b7 ? \u00b7 node none \u00b7  answered \u00b7 missing: ")) << text;
  d.item.missing = {"owner", "budget"};
  d.item.asker = jiv::needs_overlay::QuestionAsker{"bo", {}, {}, {}, {}};
  EXPECT_TRUE(has_line(page_text(d, kNow), "bo \u00b7 ? \u00b7 node none \u00b7  answered \u00b7 missing: owner, budget"));
}

// The screen as text rows.
std::vector<std::string> screen(const Desk& desk, std::uint16_t rows, std::uint16_t cols) {
  // Widened before the product, because two 16-bit values are multiplied as int and 65535 * 65535
  // does not fit there.
  std::vector<jiv::proto::Cell> cells(std::size_t(rows) * cols);
  const auto theme = jiv::theme::from_name("").theme;
  EXPECT_TRUE(draw_detail_at(desk, theme, cells, rows, cols, kNow));
  std::vector<std::string> out;
  for (std::uint16_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::uint16_t c = 0; c < cols; ++c) {
      char32_t ch = cells[std::size_t(r) * cols + c].c;
      std::string s;
      // Encodes the cell as one to three UTF-8 bytes: U+00B7 becomes C2 B7 and U+276F becomes E2
      // 9D AF. A zero cell turns into a blank so that the text after it keeps its place.
      if (ch < 0x80) s = char(ch ? ch : ' ');
      else if (ch < 0x800) s = {char(0xC0 | (ch >> 6)), char(0x80 | (ch & 0x3F))};
      else s = {char(0xE0 | (ch >> 12)), char(0x80 | ((ch >> 6) & 0x3F)), char(0x80 | (ch & 0x3F))};
      line += s;
    }
    out.push_back(line);
  }
  return out;
}

TEST(QuestionPage, SevenRowsAreAllBodyAndEightLeaveTwoForTheHint) {
  Desk desk;
  // With no detail open the draw reports false, and the empty buffer gives it nowhere to write.
  EXPECT_FALSE(draw_detail_at(desk, jiv::theme::from_name("").theme, {}, 0, 0, kNow));
  desk.detail = with_options();
  const auto seven = screen(desk, 7, 60);
  for (const auto& row : seven) EXPECT_EQ(row.find("1-9 option"), std::string::npos);
  EXPECT_NE(seven[0].find("question \u00b7 q-00000001"), std::string::npos) << seven[0];
  // At eight rows the hint starts at index 6, which leaves rows 0 to 5 to the body. The 200
  // columns give it room on one row.
  const auto eight = screen(desk, 8, 200);
  EXPECT_NE(eight[6].find("1-9 option \u00b7 0 none"), std::string::npos) << eight[6];
  desk.detail->status = "pick an option: 1-9, or 0 for none of these";
  EXPECT_NE(screen(desk, 8, 200)[6].find("pick an option"), std::string::npos);
}

TEST(QuestionPage, TheNotesBoxIsOneToSixtyFourColumnsAndShowsTheCursor) {
  EXPECT_EQ(notes_box_place(20, 3, 1).width, 1u);
  // The width stops at 64 and the box is centred: (200 - 64) / 2 = 68.
  EXPECT_EQ(notes_box_place(20, 200, 1).width, 64u);
  EXPECT_EQ(notes_box_place(20, 200, 1).left, 68u);
  // Here the top is 7 above the bottom edge. On 4 rows the same distance would give -3, so the top
  // is held at 1.
  EXPECT_EQ(notes_box_place(20, 200, 3).top, 13u);
  EXPECT_EQ(notes_box_place(4, 200, 3).top, 1u);
  // One column has room for the cursor alone, so the prompt sign is dropped.
  EXPECT_EQ(notes_box_lines("", 1), std::vector<std::string>{"\u258f"});
  EXPECT_EQ(notes_box_lines("hi", 20), std::vector<std::string>{"\u276f hi\u258f"});
  // A hundred letters need at least eight lines of 14 columns, so a count of 3 shows that the box
  // is capped.
  EXPECT_EQ(notes_box_lines(std::string(100, 'a'), 14).size(), 3u);
  Desk desk;
  desk.detail = with_options();
  desk.detail->input = "draft";
  const auto rows = screen(desk, 20, 80);
  bool box = false, note = false;
  for (const auto& r : rows) {
    box |= r.find("\u276f draft\u258f") != std::string::npos;
    note |= r.find("Enter saves \u00b7 Esc cancels") != std::string::npos;
  }
  EXPECT_TRUE(box);
  EXPECT_TRUE(note);
  // With the input open and no options, the typed text is the answer itself; for a pin it is saved
  // as notes.
  desk.detail->item.options.clear();
  EXPECT_EQ(key_hint(*desk.detail), "type the answer \u00b7 Enter sends \u00b7 Esc cancels");
  desk.detail->item.kind = "pin";
  EXPECT_EQ(key_hint(*desk.detail), "notes \u00b7 Enter saves \u00b7 Esc cancels");
  // A screen too narrow for anything still draws without fault.
  screen(desk, 20, 3);
}

}  // namespace
