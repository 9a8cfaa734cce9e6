/*
 * Checks the question page from key bytes to finished commands. The key tests build a desk by
 * hand, feed it bytes through `keys` and look at the page and the staged action, without starting
 * anything. The action tests replace `spawn` with a recorder, feed ready-made door results to the
 * result functions, and last run the real tasks against a fake `jiv-agents` that logs its
 * arguments.
 */
#include "mux/questions/actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/view/view.h"

namespace t = jiv::testing;
using namespace jiv::client;
using namespace jiv::client::questions;
using jiv::needs_overlay::DoorResult;
using jiv::needs_overlay::QuestionOption;

namespace {

// Options are numbered 1 to 3; with `options` false the question can only be answered in words.
QuestionItem question(std::string id, std::string state = "open", bool options = true) {
  QuestionItem q;
  q.id = std::move(id);
  q.kind = "question";
  q.state = std::move(state);
  if (options)
    q.options = {QuestionOption{1, "one", {}, {}, {}}, QuestionOption{2, "two", {}, {}, {}},
                 QuestionOption{3, "three", {}, {}, {}}};
  return q;
}

// A desk holding three open questions with the page open on the first.
Desk desk_on(QuestionItem page) {
  Desk d;
  QuestionsFold fold;
  // The answered q-4 is there to be left out when every open question is archived. The page's item
  // is set separately and need not be in this list.
  fold.items = {question("q-1"), question("q-2"), question("q-3"), question("q-4", "answered")};
  apply_questions_fold(d, fold);
  d.detail = Detail{};
  d.detail->item = std::move(page);
  return d;
}

// A fixed width of 80 and a time of 0 keep the page's lines the same on every run.
void keys(Desk& d, std::string_view bytes) { detail_keys(d, 80, bytes, 0); }

// The first X only states the count and arms; the second stages the ids in listing order.
TEST(QuestionKeys, XTwiceStagesOneArchiveOfEveryOpenQuestion) {
  Desk d = desk_on(question("q-1"));
  keys(d, "X");
  EXPECT_EQ(d.detail->status, "press X again to archive 3 open questions");
  EXPECT_FALSE(d.action.pending_archive);
  keys(d, "X");
  ASSERT_TRUE(d.action.pending_archive);
  EXPECT_EQ(*d.action.pending_archive, (std::vector<std::string>{"q-1", "q-2", "q-3"}));
  EXPECT_TRUE(d.action.in_flight);
  // Another key between the two presses only arms again.
  Desk again = desk_on(question("q-1"));
  // The first X arms, j disarms while moving the choice, and the last X counts as a first press
  // again.
  keys(again, "XjX");
  EXPECT_FALSE(again.action.pending_archive);
  EXPECT_TRUE(again.detail->archive_armed);
}

// Each key has its own refusal text, and none of them may leave an action in flight.
TEST(QuestionKeys, AnsweredQuestionsAreReadOnly) {
  Desk d = desk_on(question("q-4", "answered"));
  keys(d, "x");
  EXPECT_EQ(d.detail->status, "no open question to archive");
  EXPECT_FALSE(d.action.in_flight);
  keys(d, "\r");
  EXPECT_EQ(d.detail->status, "this question is answered - read only");
  keys(d, "a");
  EXPECT_EQ(d.detail->status, "this question is answered - read only");
  QuestionItem settled = question("q-1");
  // The state still says "open" here, so the settled flag alone must be enough to refuse.
  settled.settled = true;
  EXPECT_EQ(submit(Detail{settled, {}, {}, {}, {}, 0, false, false}), SubmitOutcome{Refuse{"this question is answered - read only"}});
}

// Each row plays its keys on a fresh desk and names either the answer staged or the status shown.
TEST(QuestionKeys, SubmitPicksThePinTheDelegateTheOptionOrTheWords) {
  QuestionItem pin = question("p-1");
  pin.kind = "pin";
  // An empty `sent` means that nothing may be staged, and an empty `status` that the page must
  // show no message. `notes` are placed on the page before the keys run.
  struct Case {
    const char* name;
    QuestionItem item;
    std::string bytes;
    std::optional<std::string> notes;
    std::optional<Answer> sent;
    std::optional<std::string> status;
  } cases[] = {
      {"pin with options", pin, "\r", {}, Answer{Answer::Kind::Done, 0, {}}, {}},
      {"no choice", question("q-1"), "\r", {}, {}, "pick an option: 1-9, or 0 for none of these"},
      {"option 2", question("q-1"), "2\r", {}, Answer{Answer::Kind::Option, 2, {}}, {}},
      {"option 2 with notes", question("q-1"), "2\r", "check logs", Answer{Answer::Kind::Words, 0, "2. two - notes: check logs"}, {}},
      {"none", question("q-1"), "0\r", {}, Answer{Answer::Kind::Words, 0, "none of these"}, {}},
      {"none with notes", question("q-1"), "0\r", "later", Answer{Answer::Kind::Words, 0, "none of these - later"}, {}},
      {"delegate", question("q-1"), "2a\r", {}, Answer{Answer::Kind::Delegate, 0, {}}, {}},
      {"out of range digit", question("q-1"), "7\r", {}, {}, "pick an option: 1-9, or 0 for none of these"},
      {"pin has no delegate", pin, "a", {}, {}, "a pin has no delegate"},
  };
  // In "2a" the delegation drops the picked option, and the 7 matches no option, so Enter still
  // finds no choice and refuses.
  for (auto& c : cases) {
    Desk d = desk_on(c.item);
    d.detail->notes = c.notes;
    keys(d, c.bytes);
    if (c.sent) {
      ASSERT_TRUE(d.action.pending_answer) << c.name;
      EXPECT_EQ(d.action.pending_answer->first, c.item.id) << c.name;
      EXPECT_EQ(d.action.pending_answer->second, *c.sent) << c.name;
    } else {
      EXPECT_FALSE(d.action.pending_answer) << c.name;
    }
    EXPECT_EQ(d.detail->status, c.status) << c.name;
  }
  // The command-line form of an answer, which `answer_task` places between the id and the sink.
  EXPECT_EQ((Answer{Answer::Kind::Option, 2, {}}.args()), (std::vector<std::string>{"--option", "2"}));
  EXPECT_EQ((Answer{Answer::Kind::Words, 0, "w"}.args()), (std::vector<std::string>{"--words", "w"}));
}

// A digit counts only when an option carries that number, and 0 only when the question has options
// at all.
TEST(QuestionKeys, DigitsOutOfRangeAndZeroWithoutOptionsChangeNothing) {
  Desk d = desk_on(question("q-1"));
  keys(d, "7");
  EXPECT_FALSE(d.detail->choice);
  Desk bare = desk_on(question("q-1", "open", false));
  keys(bare, "0");
  EXPECT_FALSE(bare.detail->choice);
}

// The cycle is 1, 2, 3, 0: unset steps forward to 1 and back to 0, and 3 steps forward to 0 and
// then to 1.
TEST(QuestionKeys, TheNeighborCycleRunsThroughTheSortedOptionsAndZero) {
  Detail p{question("q-1"), {}, {}, {}, {}, 0, false, false};
  // A second option numbered 2 must not add a stop to the cycle.
  p.item.options.push_back(QuestionOption{2, "dup", {}, {}, {}});
  select_neighbor(p, +1);
  EXPECT_EQ(p.choice, 1u);
  p.choice.reset();
  select_neighbor(p, -1);
  EXPECT_EQ(p.choice, 0u);
  p.choice = 3;
  select_neighbor(p, +1);
  EXPECT_EQ(p.choice, 0u);
  select_neighbor(p, +1);
  EXPECT_EQ(p.choice, 1u);
  p.choice = 9;  // not in the cycle
  select_neighbor(p, +1);
  EXPECT_EQ(p.choice, 1u);
}

TEST(QuestionKeys, TheInputBoxTakesPrintableAsciiAndEnterSavesOrSends) {
  Desk d = desk_on(question("q-1"));
  // n opens the box, the two bytes of the accented letter and the control byte are ignored, and
  // 0x7f erases the c, leaving "abd". The literal is split because c and d are hex digits and
  // would otherwise join the escape before them.
  keys(d, "nab\xc3\xa9\x01" "c\x7f" "d");
  EXPECT_EQ(d.detail->input, "abd");
  // 0x15 empties the box first, and the trailing blank is trimmed before the text is saved as
  // notes.
  keys(d, "\x15zz \r");
  EXPECT_FALSE(d.detail->input);
  EXPECT_EQ(d.detail->notes, "zz");
  // "n" moves the notes into the box; Esc drops them.
  keys(d, "n\x1b");
  EXPECT_FALSE(d.detail->notes);
  EXPECT_TRUE(d.detail);
  // Enter with an empty box clears the notes.
  d.detail->notes = "old";
  // n moves "old" into the box, 0x15 empties it, and Enter on the empty box leaves no notes
  // behind.
  keys(d, "n\x15\r");
  EXPECT_FALSE(d.detail->notes);
  // A question without options is answered in words from the box.
  Desk words = desk_on(question("q-1", "open", false));
  // The first Enter finds no options and opens the box; the second sends the trimmed text.
  keys(words, "\r  ship it \r");
  ASSERT_TRUE(words.action.pending_answer);
  EXPECT_EQ(words.action.pending_answer->second, (Answer{Answer::Kind::Words, 0, "ship it"}));
}

// The 2 arrives after the page is gone, so it must be skipped without reaching for the page.
TEST(QuestionKeys, EscClosesThePageAndDropsTheRestOfTheBatch) {
  Desk d = desk_on(question("q-1"));
  keys(d, "\x1b" "2");
  EXPECT_FALSE(d.detail);
}

TEST(QuestionKeys, ScrollingStaysWithinThePageLines) {
  Desk d = desk_on(question("q-1", "open", false));
  keys(d, "k");
  EXPECT_EQ(d.detail->scroll, 0u);
  // Five steps of 12 ask for 60 lines, which must stop at the last line; the j below then has
  // nowhere to go.
  keys(d, "\x04\x04\x04\x04\x04");
  const auto at_end = d.detail->scroll;
  EXPECT_GT(at_end, 0u);
  keys(d, "j");
  EXPECT_EQ(d.detail->scroll, at_end);
  keys(d, "\x15");
  // Going up also moves by 12 and stops at 0, so a short page returns to its top.
  EXPECT_EQ(d.detail->scroll, at_end > 12 ? at_end - 12 : 0);
}

// Emptying the slot by hand copies what the kick does: the slot is free, yet the flag still
// blocks.
TEST(QuestionActions, NothingIsStagedWhileAnActionIsInFlight) {
  Desk d = desk_on(question("q-1"));
  keys(d, "2\r");
  ASSERT_TRUE(d.action.in_flight);
  d.action.pending_answer.reset();  // taken by the kick, still running
  d.detail->item = question("q-2");
  // Tries an answer, the archive of one question and the archive of all in turn; each meets the
  // flag and stages nothing.
  keys(d, "1\rxXX");
  EXPECT_FALSE(d.action.pending_answer);
  EXPECT_FALSE(d.action.pending_archive);
  request_clear(d);
  EXPECT_FALSE(d.action.clear_request);
}

// Tasks are collected and never called, so no command runs.
TEST(QuestionActions, TheKickStartsOneStagedActionAPass) {
  Desk d;
  std::vector<std::function<void()>> started;
  d.spawn = [&](std::function<void()> task) { started.push_back(std::move(task)); };
  Senders senders{[](QuestionsFold) {}, [](QuestionsResult) {}, [](ActionResult) {}};
  kick_action(d, senders);
  EXPECT_TRUE(started.empty());
  // All three slots are filled directly, which the keys cannot do, to show the order: the answer
  // goes first and the archive waits for a later pass.
  d.action.pending_answer.emplace("q-1", Answer{});
  d.action.pending_archive = std::vector<std::string>{"q-2"};
  d.action.clear_request = true;
  kick_action(d, senders);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_FALSE(d.action.pending_answer);
  EXPECT_TRUE(d.action.pending_archive);
  kick_action(d, senders);
  // The second pass starts the archive and this one the clear, which makes three tasks in all.
  kick_action(d, senders);
  EXPECT_EQ(started.size(), 3u);
  EXPECT_FALSE(d.action.clear_request);
}

// Output without a usable count still succeeds with 0 if the door did. A failed door counts as a
// success once it reports some work done, with its message appended; with a count of 0 only the
// message remains.
TEST(QuestionActions, ArchiveAndClearCountWhatTheDoorReports) {
  // One door output carries both members, so each row is read once as an archive and once as a
  // clear.
  struct Case {
    DoorResult door;
    ActionResult archive, clear;
  } cases[] = {
      {{true, R"({"archived": 3, "cleared": ["a", "b"]})", ""}, {true, "archived 3"}, {true, "cleared 2 settled questions"}},
      {{true, "no json", ""}, {true, "archived 0"}, {true, "cleared 0 settled questions"}},
      {{true, R"({"archived": -1, "cleared": 4})", ""}, {true, "archived 0"}, {true, "cleared 0 settled questions"}},
      {{false, R"({"archived": 2, "cleared": ["a"]})", "journal locked"},
       {true, "archived 2; journal locked"},
       {true, "cleared 1 settled questions; journal locked"}},
      {{false, R"({"archived": 0})", "journal locked"}, {false, "journal locked"}, {false, "journal locked"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_result(c.door), c.archive) << c.door.out;
    EXPECT_EQ(clear_result(c.door), c.clear) << c.door.out;
  }
}

TEST(QuestionActions, TheDoorsCarryTheirArgumentsAndAFailureLeavesThePageOpen) {
  // Tells the fake program which directory to work in, and must be set before the first task runs;
  // the call log is read from there below.
  t::EnvScope env({{"JIV_FAKE_DIR", (t::tree() / "fake").string()}});
  const std::string agents = t::fake_bin("jiv-agents").string();
  EXPECT_EQ(answer_task(agents, "q-1", Answer{Answer::Kind::Words, 0, "none of these - later"}),
            (ActionResult{true, "recorded, delivering"}));
  EXPECT_EQ(archive_task(agents, {"q-1", "q-2"}), (ActionResult{true, "archived 0"}));
  EXPECT_EQ(clear_task(agents), (ActionResult{true, "cleared 0 settled questions"}));
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  // Each argument list is looked up as JSON text in the log, so the order of the arguments is
  // checked too.
  for (const char* argv : {R"(["needs","--answer","q-1","--words","none of these - later","--sink","mux"])",
                           R"(["needs","--archive","q-1","--archive","q-2","--sink","mux"])",
                           R"(["needs","--clear-settled"])"})
    EXPECT_NE(calls.find(argv), std::string::npos) << argv << "\n" << calls;
  {
    // Holds for this block only and makes the fake exit with 1 and print the text that must come
    // back as the message.
    t::EnvScope fail({{"FAKE_NEEDS_DOOR_EXIT", "1"}, {"FAKE_NEEDS_DOOR_STDERR", "no such question"}});
    const auto r = answer_task(agents, "q-9", Answer{});
    EXPECT_EQ(r, (ActionResult{false, "no such question"}));
    View v(40, 120, "main", {}, t::tree() / "view" / "mux-view.json");
    Desk d = desk_on(question("q-9"));
    // Set by hand because the task was called directly and never staged; applying the result has
    // to release it.
    d.action.in_flight = true;
    apply_question_action_result(v, d, r);
    EXPECT_FALSE(d.action.in_flight);
    EXPECT_TRUE(d.detail);
    EXPECT_EQ(v.notice(), "no such question");
    // A failed answer changed nothing, so the listing need not be read again.
    EXPECT_FALSE(d.fold_wanted);
  }
}

}  // namespace
