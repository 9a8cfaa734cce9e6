/*
 * Checks which rows needs_projection picks and in what order, and the exact text
 * needs_overlay_lines makes of them. A test builds a projection, either through needs_projection
 * or by filling one by hand, renders it with a selected row and two load states (MINE first, the
 * footer second), and compares lines by position. The positions count from the title line at 0 and
 * the MINE header at 1, so a row added or dropped above shifts the expected indexes below it.
 */
#include "mux/questions/needs_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mux/view/width.h"

using namespace jiv::needs_view;
using jiv::needs_overlay::QuestionOption;

namespace {

// Items made here share the number 0, so the tests tell them apart by text alone.
MineItem mine(std::string text, bool done) { return MineItem{0, std::move(text), done, std::nullopt}; }

// On a line of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
// the empty string.
std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST(NeedsLines, AnEmptyMineIsItsHeaderAndOneEmptyLine) {
  const auto lines = needs_overlay_lines(needs_projection(std::vector<MineItem>{}, {}, {}), 0,
                                         LoadState::Ready, LoadState::Ready);
  // The six lines are the title, the MINE header, an empty line, the second header, its
  // placeholder and the footer.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], " needs me \u00b7 digit answers \u00b7 n/N cycle \u00b7 \u23ce goto \u00b7 q close");
  EXPECT_EQ(trimmed(lines[1]), " MINE");
  EXPECT_EQ(lines[2], std::string(54, ' '));
  EXPECT_EQ(trimmed(lines[3]), " THEY NEED YOU");
  EXPECT_EQ(trimmed(lines[4]), "   nothing needs you");
  EXPECT_EQ(trimmed(lines[5]), "   as of now");
  // Starts at 1 because the title is longer than 54 columns; the other lines are padded to exactly
  // that width.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(jiv::chrome::str_cols(lines[i]), 54u) << i;
}

TEST(NeedsLines, MineListsOpenItemsFirstAndTenAtMost) {
  const auto order = mine_order({mine("A", true), mine("B", false), mine("C", true), mine("D", false)});
  std::string got;
  for (const auto& m : order) got += m.text;
  // Open items B and D come first, then the done A and C, and each group keeps its incoming order.
  EXPECT_EQ(got, "BDAC");
  std::vector<MineItem> many;
  // Even numbers are done, so the seven open items 1, 3, ... 13 take the first seven places and
  // the done items 0, 2 and 4 fill the list up to ten.
  for (int i = 0; i < 14; ++i) many.push_back(mine("item " + std::to_string(i), i % 2 == 0));
  const auto p = needs_projection(many, {}, {});
  EXPECT_EQ(p.mine_shown, 10u);
  EXPECT_EQ(p.mine_total, 14u);
  const auto lines = needs_overlay_lines(p, 0, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[2]), " \u25b8 [ ] item 1");
  EXPECT_EQ(trimmed(lines[9]), "   [\u2713] item 0");
  EXPECT_EQ(trimmed(lines[11]), "   [\u2713] item 4");
  EXPECT_EQ(trimmed(lines[12]), "   10 of 14 shown");
}

TEST(NeedsLines, LoadStatesNameWhatIsMissing) {
  // nullopt stands for no list held, unlike the empty vector of the first test; the load state
  // then decides the text under the MINE header.
  const auto p = needs_projection(std::nullopt, {}, {});
  auto lines = needs_overlay_lines(p, 0, LoadState::Folding, LoadState::Folding);
  EXPECT_EQ(trimmed(lines[2]), "   folding...");
  EXPECT_EQ(trimmed(lines.back()), "   folding events...");
  lines = needs_overlay_lines(p, 0, LoadState::Unavailable, LoadState::Unavailable);
  EXPECT_EQ(trimmed(lines[2]), "   MINE unavailable");
  EXPECT_EQ(trimmed(lines.back()), "   events fold unavailable - live badges only");
}

TEST(NeedsLines, ASelectedQuestionShowsItsBodyOptionsAndStaleness) {
  QuestionItem q;
  q.title = "Ship?";
  q.body = "line one\nline two";
  // Option 1 carries an effect, drawn after the arrow; option 2 has none and is drawn with "?" in
  // its place.
  q.options = {QuestionOption{1, "yes", std::string("merge"), {}, {}}, QuestionOption{2, "no", {}, {}, {}}};
  // The fourth field is `live`: an explicit false marks the title STALE and adds the closing note
  // about the answer, while nullopt on the other asker does neither.
  q.asker = jiv::needs_overlay::QuestionAsker{"ada", {}, {}, false, {}};
  QuestionItem same;
  same.title = "Same";
  same.body = "Same";
  same.asker = jiv::needs_overlay::QuestionAsker{"bo", {}, {}, std::nullopt, {}};
  const auto p = needs_projection(std::vector<MineItem>{mine("mine", false)}, {q, same}, {});
  // Selection counts rows over both lists: 0 is the own item, so 1 is the first question.
  auto lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  std::vector<std::string> t;
  for (auto& l : lines) t.push_back(trimmed(l));
  EXPECT_EQ(t[5], " \u25b8 \u2049 Ship?  STALE");
  EXPECT_EQ(t[6], "   \u2049 Same");
  // The line break in the body becomes a space, which keeps the body on one overlay line here.
  EXPECT_EQ(t[7], "   line one line two");
  EXPECT_EQ(t[8], "     1. yes -> merge");
  EXPECT_EQ(t[9], "     2. no -> ?");
  EXPECT_EQ(t[10], "   the answer is recorded but reaches no session");
  // A body equal to the title, and an asker without `live`, add nothing.
  lines = needs_overlay_lines(p, 2, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[7]), "   as of now");
  // A MINE row has no details.
  lines = needs_overlay_lines(p, 0, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(lines.size(), 8u);
}

NeedRow lines_need(std::string name, std::string text, std::uint8_t rank) {
  NeedRow n;
  // Name and key get the same value; the tests look only at the name.
  n.name = n.key = std::move(name);
  n.text = std::move(text);
  n.rank = rank;
  return n;
}

TEST(NeedsLines, NeedRowsDrawTheirGlyphSuffixAndPrompt) {
  namespace r = jiv::client::need_rank;
  // Filled by hand so that theirs_total can exceed the rows present, which is what brings out the
  // "2 of 12 shown" line.
  NeedsProjection p;
  auto answer = lines_need("bo", "pick one", r::kNeedsAnswer);
  answer.prompt = jiv::proto::AnswerablePrompt{"Proceed?\nreally", {{"1", "Yes", {}}, {"2", "No", {}}}, {}, 0};
  p.rows = {lines_need("ada", "waits on you", r::kNeedsFocus), answer};
  p.theirs_shown = 2;
  p.theirs_total = 12;
  auto lines = needs_overlay_lines(p, 0, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[4]), " \u25b8 \u25b2 ada  waits on you  \u26a0 focus");
  EXPECT_EQ(trimmed(lines.back()), "   2 of 12 shown");
  lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[6]), "   Proceed? really");
  EXPECT_EQ(trimmed(lines[7]), "     1. Yes");
  // A line wider than 54 columns is kept whole.
  p.rows[0] = lines_need("ada", std::string(80, 'x'), r::kReviewWedged);
  lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(lines[4], "   \u23f3 ada  " + std::string(80, 'x'));
}

TEST(NeedsLines, TheQueuesQuestionsGiveWayToTheQuestionRowsAndTenRowsAreListed) {
  namespace r = jiv::client::need_rank;
  const std::vector<NeedRow> queue = {lines_need("op", "asks", r::kOperatorQuestion),
                                      lines_need("stale", "claims", r::kStaleClaims),
                                      lines_need("mail", "asks by mail", r::kMailQuestion),
                                      lines_need("stop", "over budget", r::kBudgetStop)};
  QuestionItem q;
  q.id = "q-1";
  // The operator question and the mail question drop out of the queue, since questions are listed
  // from the question items instead; q-1 and the needs of the two other ranks remain.
  auto p = needs_projection(std::nullopt, {q}, queue);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(std::get<QuestionItem>(p.rows[0]).id, "q-1");
  EXPECT_EQ(std::get<NeedRow>(p.rows[1]).name, "stale");
  EXPECT_EQ(std::get<NeedRow>(p.rows[2]).name, "stop");
  EXPECT_EQ(p.theirs_shown, 3u);
  EXPECT_EQ(p.theirs_total, 3u);
  const std::vector<QuestionItem> many(12, q);
  p = needs_projection(std::vector<MineItem>{mine("a", false)}, many, queue);
  EXPECT_EQ(p.mine_shown, 1u);
  EXPECT_EQ(p.theirs_shown, 10u);
  // Twelve questions and the two needs left from the queue make 14. Ten of them are shown, and
  // `rows` holds only shown rows: one own item plus ten.
  EXPECT_EQ(p.theirs_total, 14u);
  EXPECT_EQ(p.rows.size(), 11u);
}

}  // namespace
