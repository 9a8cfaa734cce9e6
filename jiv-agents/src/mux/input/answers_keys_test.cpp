/*
 * Feeds raw key bytes to the key handler of the answers overlay and checks what is left behind:
 * frames sent, notice, bells, selection, staged own-item change and whether the overlay is still
 * open. The fixture's keys() hands in rows made by hand, so these cases do not depend on how rows
 * are derived; the last test has them built from the view and the desk instead. Fixture state
 * carries over from one keys() call to the next, so tests with several calls on one fixture depend
 * on their order, while table cases start from a fresh fixture.
 */
#include "mux/input/answers_keys.h"

#include <gtest/gtest.h>

#include "mux/input/testing/menu_fixture.h"
#include "mux/questions/desk.h"
#include "mux/view/mine_action.h"

namespace jiv::client::overlay_keys::answers_keys_test {
namespace {

using client::testing::MenuFixture;
using needs_overlay::MineMutation;
using Strings = std::vector<std::string>;
using Rows = std::vector<AnswerRow>;

using client::testing::allow_prompt;

// The frame expected for digit 2 on the row from elsewhere(), whose pane is 5. It is compared as a
// whole string, so field order and spacing count as much as the values.
constexpr const char* kAnswerNo =
    R"({"PaneAnswer":{"pane":5,"fingerprint":[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,9],)"
    R"("region_lines":3,"keystroke":[110,13]}})";

// Fills in only what these tests need. The id is what a QuestionRow refers to, so a row opens a
// page only if the desk holds a question with the same id.
needs_overlay::QuestionItem question(std::string id) {
  needs_overlay::QuestionItem q;
  q.id = std::move(id);
  q.kind = "question";
  q.title = "which way?";
  q.state = "open";
  return q;
}

// The menu view (workspace 1 active on tab 10) with the overlay open and a desk
// holding question "q-1".
struct AnswersFixture : MenuFixture {
  // The desk keeps the selection, the half-typed text and the opened page between calls, and
  // pending keeps bytes not yet resolved, such as a lone Esc. Both must outlive a single keys()
  // call.
  questions::Desk desk;
  input_folds::Pending pending;
  AnswersFixture() {
    view.overlays.open = Overlay::Answers;
    desk.needs_slot = needs_overlay::QuestionsFold{{question("q-1")}, {}, {}};
  }
  // Calls the overload that takes the rows as given. They need not agree with the desk, which lets
  // a test name a question the desk does not hold.
  Routed keys(const Rows& rows, std::string_view bytes) {
    return answer_keys(view, io, pending, desk, rows, bytes);
  }
  bool open() const { return view.overlays.open == Overlay::Answers; }
};

// An agent in pane 5 of tab 20 in workspace 2, with the prompt.
AgentPromptRow elsewhere() { return AgentPromptRow{2, 20, 5, "att-g", allow_prompt()}; }

TEST(AnswerKeys, TheSelectionWrapsBothWays) {
  const Rows three = {OwnItemRow{1}, QuestionRow{"q-1"}, OtherRow{}};
  struct Case {
    const char* keys;
    size_t from, to;
  };
  // Three rows, so the last index is 2. "jjjj" from 0 steps 1, 2, 0, 1. The start at 7 is a
  // selection left over from a longer list: plain stepping modulo 3 would give 8 % 3 = 2, but the
  // expected 0 is what follows when 7 is first pulled back to the last row and then wraps.
  for (const auto& c : std::vector<Case>{{"k", 0, 2}, {"N", 0, 2}, {"j", 2, 0}, {"n", 1, 2}, {"\x1b[B", 0, 1},
                                         {"jjjj", 0, 1}, {"j", 7, 0}}) {
    AnswersFixture f;
    f.desk.needs_selected = c.from;
    EXPECT_EQ(f.keys(three, c.keys), Routed::taken()) << c.keys;
    EXPECT_EQ(f.desk.needs_selected, c.to) << c.keys << " from " << c.from;
    EXPECT_TRUE(f.open()) << c.keys;
  }
}

TEST(AnswerKeys, EnterGoesToWhatTheRowNames) {
  struct Case {
    const char* name;
    AnswerRow row;
    Strings sent;
    std::string notice;
  };
  // The active place is workspace 1, tab 10, and only the steps that differ from it are sent: tab
  // 11 needs a tab switch and a focus, tab 10 just the focus. A known pane wins over the attach
  // id, as the "att-a" row shows, and the attach id is used when there is no pane. The vectors are
  // compared in order because a pane is focused only after its workspace and tab are selected.
  const std::vector<Case> cases = {
      {"a pane in another workspace: workspace, tab, then pane",
       elsewhere(),
       {R"({"Command":{"SelectSquad":2}})", R"({"Command":{"SelectTab":20}})", R"({"Command":{"FocusPane":5}})"},
       ""},
      {"another tab of the active workspace", AgentPromptRow{1, 11, 2, std::nullopt, std::nullopt},
       {R"({"Command":{"SelectTab":11}})", R"({"Command":{"FocusPane":2}})"}, ""},
      {"the active tab: the pane alone", AgentPromptRow{1, 10, 1, "att-a", std::nullopt},
       {R"({"Command":{"FocusPane":1}})"}, ""},
      {"no pane: attached where the route goes", AgentPromptRow{1, std::nullopt, std::nullopt, "att-b", std::nullopt},
       {R"({"Command":{"AttachAgent":{"id":"att-b","placement":{"target":"CurrentRoute","split":null,"here":false,)"
        R"("tab":null,"at":null,"fallback":"new_tab","thread_pane":false,"portal":null,"portal_new":false,)"
        R"("from":null}}}})"},
       ""},
      {"neither pane nor attach id", AgentPromptRow{}, {}, std::string(kNoPaneHere)},
      {"an own item", OwnItemRow{4}, {}, std::string(kNoPaneHere)},
      {"a need with no agent", OtherRow{}, {}, std::string(kNoPaneHere)},
  };
  for (const auto& c : cases) {
    AnswersFixture f;
    EXPECT_EQ(f.keys({c.row}, "\r"), Routed::taken()) << c.name;
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.notice(), c.notice) << c.name;
    // The overlay closes even where there was nowhere to go; the notice then tells why. The close
    // is counted once per Enter.
    EXPECT_FALSE(f.open()) << c.name;
    EXPECT_EQ(f.desk.needs_closes, 1u) << c.name;
    EXPECT_FALSE(f.desk.detail) << c.name;
  }
}

TEST(AnswerKeys, AQuestionRowOpensItsPageByEnterOrDigit) {
  // Any digit will do on a question row: "3" opens the page just as Enter does, without a bell,
  // although the row offers no numbered options here.
  for (const char* key : {"\r", "\n", "3"}) {
    AnswersFixture f;
    EXPECT_EQ(f.keys({QuestionRow{"q-1"}}, key), Routed::taken());
    ASSERT_TRUE(f.desk.detail) << key;
    EXPECT_EQ(f.desk.detail->item.id, "q-1");
    EXPECT_TRUE(f.open()) << key;
    EXPECT_EQ(f.bells, 0);
  }
  // A question no longer held opens nothing.
  AnswersFixture f;
  // The row outlived its question, so the lookup by id finds nothing and no page is made.
  f.keys({QuestionRow{"q-gone"}}, "\r");
  EXPECT_FALSE(f.desk.detail);
}

TEST(AnswerKeys, DigitsAnswerAnAgentPromptAndKeepTheOverlayOpen) {
  struct Case {
    const char* name;
    AgentPromptRow row;
    const char* keys;
    Strings sent;
    int bells;
  };
  // Still has its prompt and the attach id "att-g", yet a digit only rings the bell: an answer
  // needs a pane, and the attach id is no substitute for it.
  AgentPromptRow paneless = elsewhere();
  paneless.pane.reset();
  AgentPromptRow silent = elsewhere();
  silent.prompt.reset();
  const std::vector<Case> cases = {
      {"the second option", elsewhere(), "2", {kAnswerNo}, 0},
      {"no third option", elsewhere(), "3", {}, 1},
      {"no pane to answer in", paneless, "1", {}, 1},
      {"no prompt", silent, "1", {}, 1},
  };
  // Bell and frame exclude each other in these cases: a digit either sends one answer or rings
  // once. Both leave the overlay open, unlike Enter on the same row.
  for (const auto& c : cases) {
    AnswersFixture f;
    EXPECT_EQ(f.keys({c.row}, c.keys), Routed::taken()) << c.name;
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(f.bells, c.bells) << c.name;
    EXPECT_TRUE(f.open()) << c.name;
  }
  // An own item has no options to choose from, so a digit is refused with the bell.
  AnswersFixture f;
  EXPECT_EQ(f.keys({OwnItemRow{1}}, "1"), Routed::taken());
  EXPECT_EQ(f.bells, 1);
}

TEST(AnswerKeys, OwnItemChangesAreStagedOneAtATime) {
  const Rows mine = {OwnItemRow{41}, OwnItemRow{42}, QuestionRow{"q-1"}};
  AnswersFixture f;
  // "d" on the first item, then "j" and "d" on the second while the first is in flight.
  f.keys(mine, "djd");
  ASSERT_TRUE(f.view.mine_action.in_flight);
  // Still item 41: the second "d" had moved on to 42 but was refused because a change was in
  // flight. Had it been staged, it would have overwritten a change not yet picked up.
  EXPECT_EQ(f.view.mine_action.pending, (MineMutation{MineMutation::Kind::Drop, 41, {}}));
  // The client's task took it and its result landed: the next change is staged.
  f.view.mine_action.pending.reset();
  // Both fields are cleared by hand because no client task runs in this test. The selection stayed
  // on index 1 from the earlier "j", so the "x" below marks item 42.
  f.view.mine_action.in_flight = false;
  f.keys(mine, "x");
  EXPECT_EQ(f.view.mine_action.pending, (MineMutation{MineMutation::Kind::Done, 42, {}}));
  // On a question row neither key stages anything.
  AnswersFixture g;
  // Index 2 is the question row of the list above.
  g.desk.needs_selected = 2;
  g.keys(mine, "dx");
  EXPECT_FALSE(g.view.mine_action.in_flight);
  EXPECT_FALSE(g.view.mine_action.pending);
}

TEST(AnswerKeys, TypingANewOwnItem) {
  struct Case {
    const char* name;
    std::string keys;
    bool in_flight_before;
    std::optional<MineMutation> staged;
    std::optional<std::string> still_typing;
  };
  // An added item has no id yet, so the expected change carries 0 and the text alone.
  const auto add = [](std::string t) { return MineMutation{MineMutation::Kind::Add, 0, std::move(t)}; };
  // The first "a" opens the text field and is not part of the text. In the line-keys case "ab"
  // loses b to DEL, x is typed and removed by backspace, y is typed, Ctrl-U empties the line, and
  // "zq" is what the newline stages.
  const std::vector<Case> cases = {
      {"typed and trimmed", "a  call Bo\r", false, add("call Bo"), std::nullopt},
      {"the line keys: backspace, DEL and Ctrl-U", "aab\x7fx\x08y\x15zq\n", false, add("zq"), std::nullopt},
      {"quotes and a leading dash are text", "a-n \"x\"\r", false, add("-n \"x\""), std::nullopt},
      {"blank text adds nothing", "a   \r", false, std::nullopt, std::nullopt},
      {"Esc drops the text", "abc\x1b\x1b", false, std::nullopt, std::nullopt},
      {"no typing starts while a change is in flight", "ajk", true, std::nullopt, std::nullopt},
      {"other bytes are ignored", "ab\x01\tc", false, std::nullopt, "bc"},
      {"the keys of the list are text while typing", "aqdx", false, std::nullopt, "qdx"},
  };
  for (const auto& c : cases) {
    AnswersFixture f;
    // With a change in flight the "a" of "ajk" is refused, so j and k act as list keys on the
    // single row. Had typing begun, mine_text would hold "jk".
    f.view.mine_action.in_flight = c.in_flight_before;
    EXPECT_EQ(f.keys({OwnItemRow{7}}, c.keys), Routed::taken()) << c.name;
    EXPECT_EQ(f.view.mine_action.pending, c.staged) << c.name;
    // In flight afterwards either because it was before or because this read staged something;
    // blank or dropped text must not set it.
    EXPECT_EQ(f.view.mine_action.in_flight, c.in_flight_before || c.staged.has_value()) << c.name;
    EXPECT_EQ(f.desk.mine_text, c.still_typing) << c.name;
    EXPECT_TRUE(f.open()) << c.name;
  }
  // Typing text while another change goes in flight: the Enter drops it.
  AnswersFixture f;
  f.keys({OwnItemRow{7}}, "alater");
  // Set between the two reads to stand for a change that began after typing did. The check at
  // Enter is therefore separate from the one made when typing starts.
  f.view.mine_action.in_flight = true;
  f.keys({OwnItemRow{7}}, "\r");
  EXPECT_FALSE(f.view.mine_action.pending);
  EXPECT_FALSE(f.desk.mine_text);
}

TEST(AnswerKeys, WithNoRowsAnyListKeyClosesButAnItemCanBeAdded) {
  AnswersFixture f;
  // With an empty list "a" is the exception to the rule that a list key closes the overlay, since
  // adding needs no selected row.
  f.keys({}, "a");
  EXPECT_TRUE(f.open());
  f.keys({}, "milk\r");
  EXPECT_EQ(f.view.mine_action.pending, (MineMutation{MineMutation::Kind::Add, 0, "milk"}));
  EXPECT_TRUE(f.open());
  // The j closes the overlay and the 1 after it is not handled: one close is counted and no bell
  // rings.
  EXPECT_EQ(f.keys({}, "j1"), Routed::taken());
  EXPECT_FALSE(f.open());
  EXPECT_EQ(f.desk.needs_closes, 1u);
  EXPECT_EQ(f.bells, 0);
}

TEST(AnswerKeys, ClosingEndsTheOverlayAndTheRestOfTheReadFindsItClosed) {
  for (const char* keys : {"qj", "\x1bj", "\rj"}) {
    AnswersFixture f;
    // Two rows, so a j that was still handled would move the selection from 0 to 1; 0 proves that
    // the bytes after the close were dropped.
    f.keys({OtherRow{}, OtherRow{}}, keys);
    EXPECT_FALSE(f.open()) << keys;
    EXPECT_EQ(f.desk.needs_selected, 0u) << keys;
    EXPECT_EQ(f.desk.needs_closes, 1u) << keys;
  }
  // A lone Esc waits for the flush after the escape wait.
  AnswersFixture f;
  f.keys({OtherRow{}}, "\x1b");
  EXPECT_TRUE(f.open());
  // An empty read plays the part of that flush: it brings no new byte, so the held Esc is taken as
  // a key of its own and closes.
  f.keys({OtherRow{}}, "");
  EXPECT_FALSE(f.open());
}

TEST(AnswerKeys, AFailedSendEndsTheRead) {
  AnswersFixture f;
  f.fail_with = "broken pipe";
  // The two roads word their failures differently: Enter fails as a command, a digit as an answer.
  // Both hand the error back to the caller instead of putting it in a notice.
  EXPECT_EQ(f.keys({elsewhere()}, "\r"), Routed::failed("command send failed: broken pipe"));
  AnswersFixture g;
  g.fail_with = "broken pipe";
  EXPECT_EQ(g.keys({elsewhere()}, "2j"), Routed::failed("answer send failed: broken pipe"));
}

TEST(AnswerKeys, TheDeskRowsTieAgentNeedsToTheirAgents) {
  AnswersFixture f;
  auto gamma = client::testing::alpha();
  gamma.name = "gamma";
  gamma.pane_id = 5;
  gamma.squad = 2;
  gamma.tab = 20;
  gamma.attach_id = "att-g";
  gamma.answerable = allow_prompt();
  f.set_agents({client::testing::alpha(), gamma});
  // Given with the finished item first, so the expected order 3, 9 shows that the rows are sorted
  // and not merely copied.
  f.desk.mine_list = std::vector<needs_overlay::MineItem>{{9, "done already", true, {}}, {3, "open one", false, {}}};
  needs_overlay::FoldItem wedged;
  wedged.kind = "review_wedged";
  wedged.session_id = "s-1";
  wedged.name = "gamma";
  wedged.live = true;
  // Differs from the need above in its name only; the session id is the same. That one row finds
  // gamma and the other finds nobody therefore rests on the name.
  needs_overlay::FoldItem lost = wedged;
  lost.name = "nobody";
  f.view.set_needs_fold(std::vector<needs_overlay::FoldItem>{wedged, lost});
  // The own items undone first, the question, then the two needs; a review
  // need lends no prompt, and a need of no sideline agent has nowhere to go.
  const Rows want = {OwnItemRow{3}, OwnItemRow{9}, QuestionRow{"q-1"}, AgentPromptRow{2, 20, 5, "att-g", std::nullopt},
                     OtherRow{}};
  EXPECT_EQ(answer_rows(f.view, f.desk), want);
  // Through the desk: the fourth row's Enter goes to gamma's pane.
  f.desk.needs_selected = 3;
  // This overload takes the desk by pointer and derives the rows itself, so the selection is an
  // index into the list checked above.
  EXPECT_EQ(answer_keys(f.view, f.io, f.pending, &f.desk, "\r"), Routed::taken());
  EXPECT_EQ(f.sent, (Strings{R"({"Command":{"SelectSquad":2}})", R"({"Command":{"SelectTab":20}})",
                             R"({"Command":{"FocusPane":5}})"}));
  // With no desk the overlay has nothing to list: a list key closes it.
  AnswersFixture g;
  EXPECT_EQ(answer_keys(g.view, g.io, g.pending, nullptr, "1"), Routed::taken());
  EXPECT_FALSE(g.open());
  EXPECT_TRUE(g.sent.empty());
}

}  // namespace
}  // namespace jiv::client::overlay_keys::answers_keys_test
