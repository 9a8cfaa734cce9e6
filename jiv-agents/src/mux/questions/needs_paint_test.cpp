// The needs overlay as the client builds it from its view and desk: the rows
// of the view's needs queue, the load states handed to the lines, the
// selection kept on its row across layouts, and the results that land.

#include "mux/questions/needs_paint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/bell/panel.h"
#include "mux/view/view.h"

namespace t = jiv::testing;
using namespace jiv::client;
using namespace jiv::client::questions;
using jiv::needs_overlay::MineItem;
using jiv::needs_view::LoadState;
using jiv::needs_view::NeedsProjection;

namespace {

jiv::proto::AgentRow paint_agent(std::string name, jiv::proto::AgentBadge badge) {
  jiv::proto::AgentRow a;
  a.name = std::move(name);
  a.badge = badge;
  return a;
}

// Without a needs fold set, the queue of this view comes from the agents' badges alone.
View paint_view(std::vector<jiv::proto::AgentRow> agents) {
  LayoutView l;
  l.agents = std::move(agents);
  return View(40, 120, "main", std::move(l), t::tree() / "view" / "mux-view.json");
}

// Replaces the whole layout: an agent left out of the list is gone from the view, which is how the
// tests make rows disappear.
void relayout(View& v, std::vector<jiv::proto::AgentRow> agents) {
  LayoutView l;
  l.agents = std::move(agents);
  v.set_layout(std::move(l));
}

QuestionItem paint_question(std::string id) {
  QuestionItem q;
  q.id = std::move(id);
  q.kind = "question";
  q.state = "open";
  q.title = "title of " + q.id;
  return q;
}

QuestionsFold paint_fold(std::vector<std::string> ids) {
  QuestionsFold f;
  for (auto& id : ids) f.items.push_back(paint_question(std::move(id)));
  return f;
}

TEST(NeedsPaint, TheRowsAreMineThenTheFoldsQuestionsThenTheQueuesOtherNeeds) {
  // alpha's blocked badge makes a need by itself; beta's working badge does not, so beta can only
  // enter through the fold below.
  View v = paint_view({paint_agent("alpha", jiv::proto::AgentBadge::blocked),
                       paint_agent("beta", jiv::proto::AgentBadge::working)});
  FoldItem asks;
  asks.kind = "operator_question";
  asks.session_id = "s-1";
  asks.name = "beta";
  // Copied from the question so that both fold items belong to the same session and name and
  // differ only in kind.
  FoldItem stop = asks;
  stop.kind = "budget_stop";
  v.set_needs_fold(std::vector<FoldItem>{asks, stop});
  Desk d;
  d.mine_list = std::vector<MineItem>{{1, "done one", true, {}}, {2, "open one", false, {}}};
  apply_questions_fold(d, paint_fold({"q-1"}));
  // The index feeds the footer's load state but not the rows, so this question must not turn up
  // below.
  apply_questions_index(d, paint_fold({"q-only-in-index"}));
  const auto p = needs_rows(v, d);
  // Two own items, q-1, alpha's focus need and beta's budget stop; beta's operator question is
  // left to the question rows.
  ASSERT_EQ(p.rows.size(), 5u);
  EXPECT_EQ(std::get<MineItem>(p.rows[0]).text, "open one");
  EXPECT_EQ(std::get<MineItem>(p.rows[1]).text, "done one");
  EXPECT_EQ(std::get<QuestionItem>(p.rows[2]).id, "q-1") << "the index is not listed here";
  EXPECT_EQ(std::get<NeedRow>(p.rows[3]).name, "alpha");
  EXPECT_EQ(std::get<NeedRow>(p.rows[3]).text, "needs focus");
  EXPECT_EQ(std::get<NeedRow>(p.rows[4]).name, "beta");
  EXPECT_EQ(std::get<NeedRow>(p.rows[4]).rank, need_rank::kBudgetStop) << "its question is a question row";
  const auto lines = needs_lines(v, d);
  EXPECT_NE(lines[7].find("\u25b2 alpha  needs focus  \u26a0 focus"), std::string::npos) << lines[7];
}

TEST(NeedsPaint, TheLoadStatesFollowTheReadsInFlightAndTheListsHeld) {
  struct Case {
    const char* what;
    std::function<void(Desk&)> set;
    LoadState mine, footer;
  };
  const Case cases[] = {
      {"nothing read yet", [](Desk&) {}, LoadState::Unavailable, LoadState::Unavailable},
      {"a fold and a listing in flight",
       [](Desk& d) {
         // Only the flags are set, with no list held; each flag drives one of the two states.
         d.fold_inflight = true;
         d.needs_fetch_inflight = true;
       },
       LoadState::Folding, LoadState::Folding},
      {"the index holds questions", [](Desk& d) { apply_questions_index(d, paint_fold({"a"})); },
       LoadState::Unavailable, LoadState::Ready},
      {"the index and listing are both empty",
       [](Desk& d) {
         // An index is held here, so the state comes from the merged list being empty rather than
         // from a missing index.
         apply_questions_index(d, paint_fold({}));
         apply_questions_fold(d, paint_fold({}));
       },
       LoadState::Unavailable, LoadState::Unavailable},
      {"a listing but no index", [](Desk& d) { apply_questions_fold(d, paint_fold({"a"})); }, LoadState::Unavailable,
       LoadState::Unavailable},
      {"the first listing failed with an index held",
       [](Desk& d) {
         // The failed listing leaves no slot behind, and that is tested before the index, so the
         // footer stays at folding although the index has a question.
         apply_questions_index(d, paint_fold({"a"}));
         apply_questions_fold(d, std::string("needs exited 1"));
       },
       LoadState::Unavailable, LoadState::Folding},
      {"a later listing failed over a held one",
       [](Desk& d) {
         // The same failure after a good listing: the held slot survives the error, so the merged
         // questions still make the footer ready.
         apply_questions_index(d, paint_fold({"a"}));
         apply_questions_fold(d, paint_fold({"b"}));
         apply_questions_fold(d, std::string("needs exited 1"));
       },
       LoadState::Unavailable, LoadState::Ready},
      {"an own list held", [](Desk& d) { d.mine_list = std::vector<MineItem>{}; }, LoadState::Ready,
       LoadState::Unavailable},
  };
  for (const Case& c : cases) {
    // A fresh desk for each case keeps one case's flags and lists out of the next.
    Desk d;
    c.set(d);
    EXPECT_EQ(mine_state(d), c.mine) << c.what;
    EXPECT_EQ(needs_footer(d), c.footer) << c.what;
  }
}

TEST(NeedsPaint, ASelectionPastTheRowsIsShownOnTheLastAndTheSecondListStartsTwoLinesLower) {
  NeedsProjection p;
  p.rows.resize(5, jiv::needs_view::NeedsOverlayRow{MineItem{}});
  p.mine_shown = 3;
  p.theirs_shown = 2;
  // Five rows make 4 the last index; the empty projection must give 0 rather than wrap below zero.
  EXPECT_EQ(needs_shown_selection(p, 9), 4u);
  EXPECT_EQ(needs_shown_selection(NeedsProjection{}, 9), 0u);
  // Row 2 is the last own item, at 2 + 2 = 4; row 3 opens the second list, at 3 + 2 + 2 = 7.
  EXPECT_EQ(needs_focus_line(p, 2), 4u);
  EXPECT_EQ(needs_focus_line(p, 3), 7u);
}

TEST(NeedsPaint, TheSelectionStaysOnItsRowAcrossALayoutOrKeepsItsIndexClamped) {
  using B = jiv::proto::AgentBadge;
  View v = paint_view({paint_agent("alpha", B::blocked), paint_agent("beta", B::done)});
  Desk d;
  apply_questions_fold(d, paint_fold({"q-1"}));
  d.needs_selected = 1;  // q-1, alpha, beta
  EXPECT_FALSE(answers_selected_id(v, d)) << "the overlay is closed";
  v.overlays.open = Overlay::Answers;
  auto id = answers_selected_id(v, d);
  ASSERT_TRUE(id);
  // The need is identified by the agent's key and rank, not by its position, which the next layout
  // changes.
  EXPECT_EQ(*id, (NeedsOverlayId{NeedsOverlayId::Need{"alpha", need_rank::kNeedsFocus}}));

  // A new blocked agent sorts in front of alpha: the selection follows alpha.
  auto prompted = paint_agent("aaron", B::blocked);
  prompted.answerable = jiv::proto::AnswerablePrompt{"go?", {}, {}, 0};
  relayout(v, {paint_agent("alpha", B::blocked), prompted, paint_agent("beta", B::done)});
  reanchor_answers(v, d, id);
  // The rows are now q-1, aaron, alpha and beta, so alpha has moved from index 1 to 2.
  EXPECT_EQ(d.needs_selected, 2u);

  // alpha's need changes rank: no row has the id, so the index stays.
  id = answers_selected_id(v, d);
  relayout(v, {paint_agent("alpha", B::done), prompted, paint_agent("beta", B::done)});
  reanchor_answers(v, d, id);
  EXPECT_EQ(d.needs_selected, 2u);

  // The selected row goes and the rows shrink: the index is clamped to the last row.
  d.needs_selected = 3;
  id = answers_selected_id(v, d);
  relayout(v, {paint_agent("beta", B::done)});
  reanchor_answers(v, d, id);
  // Only q-1 and beta are left, so 1 is the last index.
  EXPECT_EQ(d.needs_selected, 1u);

  d.needs_selected = 7;
  EXPECT_FALSE(answers_selected_id(v, d)) << "past the rows";
  // With no id to look for, reanchoring only clamps: 7 becomes 1.
  reanchor_answers(v, d, std::nullopt);
  EXPECT_EQ(d.needs_selected, 1u);

  relayout(v, {});
  apply_questions_fold(d, paint_fold({}));
  // The id still passed in is not searched for, because the check for no rows comes first and
  // resets the index to 0.
  reanchor_answers(v, d, id);
  EXPECT_EQ(d.needs_selected, 0u) << "no rows";

  v.overlays.open.reset();
  d.needs_selected = 4;
  // There are no rows here either, so only the early return for a closed overlay keeps the 4 from
  // becoming 0.
  reanchor_answers(v, d, std::nullopt);
  EXPECT_EQ(d.needs_selected, 4u) << "a closed overlay is left alone";
}

TEST(NeedsPaint, AnOwnItemIsFoundAgainByItsNumberAndAQuestionByItsId) {
  View v = paint_view({});
  v.overlays.open = Overlay::Answers;
  Desk d;
  d.mine_list = std::vector<MineItem>{{4, "four", false, {}}, {9, "nine", false, {}}};
  apply_questions_fold(d, paint_fold({"q-1", "q-2"}));
  // The rows are item 4, item 9, q-1 and q-2, so index 1 is the own item numbered 9 and index 3
  // below is q-2.
  d.needs_selected = 1;
  const auto mine = answers_selected_id(v, d);
  // The explicit type selects the number alternative of the id's variant, as std::string does for
  // the question below.
  EXPECT_EQ(mine, (NeedsOverlayId{std::uint64_t{9}}));
  d.needs_selected = 3;
  const auto question = answers_selected_id(v, d);
  EXPECT_EQ(question, (NeedsOverlayId{std::string("q-2")}));
  // The own item with number 4 is done now and sorts last; q-1 is answered elsewhere and gone.
  d.mine_list = std::vector<MineItem>{{4, "four", true, {}}, {9, "nine", false, {}}};
  apply_questions_fold(d, paint_fold({"q-2"}));
  reanchor_answers(v, d, mine);
  // The rows are now nine, four and q-2: the own item moves up from 1 to 0, and the question goes
  // from 3 to 2.
  EXPECT_EQ(d.needs_selected, 0u);
  reanchor_answers(v, d, question);
  EXPECT_EQ(d.needs_selected, 2u);
}

TEST(NeedsPaint, QuestionsTakenInKeepTheBellsSelectionWithinItsRows) {
  View v = paint_view({});
  Desk d;
  // The overloads that take the view also pull the bell's selection back into range, which the
  // ones taking only the desk cannot do.
  apply_questions_fold(v, d, paint_fold({"q-1", "q-2", "q-3"}));
  v.bell.selection = 2;
  apply_questions_fold(v, d, paint_fold({"q-1"}));
  EXPECT_EQ(v.bell.selection, 0u) << "one row left";
  v.bell.selection = 5;
  apply_questions_index(v, d, paint_fold({"q-7", "q-8"}));
  // The bell counts merged questions: q-1 from the listing plus q-7 and q-8 from the index, so 5
  // is clamped to 2.
  EXPECT_EQ(v.bell.selection, 2u) << "three merged questions";
  v.bell.selection = 2;
  // A failed listing records its error but leaves the held one in place, so the merged count and
  // the selection do not change.
  apply_questions_fold(v, d, std::string("needs exited 1"));
  EXPECT_EQ(v.bell.selection, 2u) << "the failed listing keeps its questions";
  EXPECT_TRUE(d.needs_error);
}

TEST(NeedsPaint, ANeedsFoldLandsInTheViewAndReopeningLaterDropsIt) {
  View v = paint_view({paint_agent("alpha", jiv::proto::AgentBadge::working)});
  v.overlays.open = Overlay::Answers;
  Desk d;
  const auto t0 = std::chrono::steady_clock::now();
  // Opening comes first because the outcome below is handed in with the desk's current
  // fold_request.
  open_needs(v, d, t0);
  jiv::needs_overlay::FoldOutcome outcome;
  FoldItem stop;
  stop.kind = "budget_stop";
  stop.session_id = "s";
  stop.name = "alpha";
  outcome.fold = std::vector<FoldItem>{stop};
  outcome.mine = std::nullopt;
  outcome.questions = paint_fold({"q-1"});
  v.bell.selection = 4;
  apply_fold_outcome(v, d, d.fold_request, outcome, true, t0);
  EXPECT_EQ(v.bell.selection, 0u) << "the fold's listing keeps the bell within its one row";
  ASSERT_TRUE(d.needs_slot);
  // alpha's working badge adds no need, so the single entry can only come from the fold.
  ASSERT_EQ(v.needs_queue().size(), 1u);
  EXPECT_EQ(v.needs_queue()[0].rank, need_rank::kBudgetStop);
  // Also shows that the fold no longer counts as in flight, since mine_state would otherwise
  // report Folding.
  EXPECT_EQ(mine_state(d), LoadState::Unavailable) << "the own items could not be read";
  // The time is passed in, so the test ages the fold by six seconds without waiting. Reopening
  // then drops the old fold from the view and asks for a new one.
  open_needs(v, d, t0 + std::chrono::seconds(6));
  EXPECT_FALSE(v.needs_fold());
  EXPECT_TRUE(d.fold_wanted);
}

}  // namespace
