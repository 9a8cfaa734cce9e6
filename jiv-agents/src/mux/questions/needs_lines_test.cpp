#include "mux/questions/needs_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mux/view/width.h"

using namespace jiv::needs_view;
using jiv::needs_overlay::QuestionOption;

namespace {

MineItem mine(std::string text, bool done) { return MineItem{0, std::move(text), done, std::nullopt}; }

std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

TEST(NeedsLines, AnEmptyMineIsItsHeaderAndOneEmptyLine) {
  const auto lines = needs_overlay_lines(needs_projection(std::vector<MineItem>{}, {}, std::nullopt), 0,
                                         LoadState::Ready, LoadState::Ready);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], " needs me \u00b7 digit answers \u00b7 n/N cycle \u00b7 \u23ce goto \u00b7 q close");
  EXPECT_EQ(trimmed(lines[1]), " MINE");
  EXPECT_EQ(lines[2], std::string(54, ' '));
  EXPECT_EQ(trimmed(lines[3]), " THEY NEED YOU");
  EXPECT_EQ(trimmed(lines[4]), "   nothing needs you");
  EXPECT_EQ(trimmed(lines[5]), "   as of now");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(jiv::chrome::str_cols(lines[i]), 54u) << i;
}

TEST(NeedsLines, MineListsOpenItemsFirstAndTenAtMost) {
  const auto order = mine_order({mine("A", true), mine("B", false), mine("C", true), mine("D", false)});
  std::string got;
  for (const auto& m : order) got += m.text;
  EXPECT_EQ(got, "BDAC");
  std::vector<MineItem> many;
  for (int i = 0; i < 14; ++i) many.push_back(mine("item " + std::to_string(i), i % 2 == 0));
  const auto p = needs_projection(many, {}, std::nullopt);
  EXPECT_EQ(p.mine_shown, 10u);
  EXPECT_EQ(p.mine_total, 14u);
  const auto lines = needs_overlay_lines(p, 0, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[2]), " \u25b8 [ ] item 1");
  EXPECT_EQ(trimmed(lines[9]), "   [\u2713] item 0");
  EXPECT_EQ(trimmed(lines[11]), "   [\u2713] item 4");
  EXPECT_EQ(trimmed(lines[12]), "   10 of 14 shown");
}

TEST(NeedsLines, LoadStatesNameWhatIsMissing) {
  const auto p = needs_projection(std::nullopt, {}, std::nullopt);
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
  q.options = {QuestionOption{1, "yes", std::string("merge"), {}, {}}, QuestionOption{2, "no", {}, {}, {}}};
  q.asker = jiv::needs_overlay::QuestionAsker{"ada", {}, {}, false, {}};
  QuestionItem same;
  same.title = "Same";
  same.body = "Same";
  same.asker = jiv::needs_overlay::QuestionAsker{"bo", {}, {}, std::nullopt, {}};
  const auto p = needs_projection(std::vector<MineItem>{mine("mine", false)}, {q, same}, std::nullopt);
  auto lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  std::vector<std::string> t;
  for (auto& l : lines) t.push_back(trimmed(l));
  EXPECT_EQ(t[5], " \u25b8 \u2049 Ship?  STALE");
  EXPECT_EQ(t[6], "   \u2049 Same");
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

TEST(NeedsLines, NeedRowsDrawTheirGlyphSuffixAndPrompt) {
  NeedsProjection p;
  p.rows = {NeedRow{"ada", "waits on you", NeedKind::NeedsFocus, std::nullopt},
            NeedRow{"bo", "pick one", NeedKind::NeedsAnswer, Prompt{"Proceed?\nreally", {{"1", "Yes"}, {"2", "No"}}}}};
  p.theirs_shown = 2;
  p.theirs_total = 12;
  auto lines = needs_overlay_lines(p, 0, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[4]), " \u25b8 \u25b2 ada  waits on you  \u26a0 focus");
  EXPECT_EQ(trimmed(lines.back()), "   2 of 12 shown");
  lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(trimmed(lines[6]), "   Proceed? really");
  EXPECT_EQ(trimmed(lines[7]), "     1. Yes");
  // A line wider than 54 columns is kept whole.
  p.rows[0] = NeedRow{"ada", std::string(80, 'x'), NeedKind::ReviewWedged, std::nullopt};
  lines = needs_overlay_lines(p, 1, LoadState::Ready, LoadState::Ready);
  EXPECT_EQ(lines[4], "   \u23f3 ada  " + std::string(80, 'x'));
}

TEST(NeedsLines, TheFoldGivesLiveNeedsOfItsKindsAfterTheQuestions) {
  std::vector<FoldItem> fold = {
      {"budget_stop", "s1", {}, std::string("ada"), std::string("over budget"), "", "", true},
      {"operator_question", "s2", {}, {}, {}, "", "", true},
      {"stale_claims", "s3", {}, {}, {}, "", "", false},
      {"something_else", "s4", {}, {}, {}, "", "", true},
      {"review_wedged", "s5", {}, {}, {}, "", "", true},
  };
  const auto p = needs_projection(std::nullopt, {QuestionItem{}}, fold);
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<QuestionItem>(p.rows[0]));
  EXPECT_EQ(std::get<NeedRow>(p.rows[1]).kind, NeedKind::BudgetStop);
  EXPECT_EQ(std::get<NeedRow>(p.rows[1]).who, "ada");
  EXPECT_EQ(std::get<NeedRow>(p.rows[2]).who, "s5");
  EXPECT_EQ(std::get<NeedRow>(p.rows[2]).what, "review_wedged");
}

}  // namespace
