// The bell reads the desk's questions, and hands its clearing request back.

#include "mux/questions/bell_feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/questions/actions.h"

namespace jiv::client::questions {
namespace {

// Every state but "open" also marks the question settled, and all items share one creation time
// unless a test changes it.
QuestionItem bell_item(std::string id, std::string state = "open", bool ready = true) {
  QuestionItem q;
  q.id = id;
  q.kind = "question";
  q.title = "title of " + id;
  q.state = std::move(state);
  q.settled = q.state != "open";
  q.ready = ready;
  q.created_at = "2026-03-01T10:00:00Z";
  return q;
}

QuestionsFold bell_fold(std::vector<QuestionItem> items) {
  QuestionsFold f;
  f.items = std::move(items);
  return f;
}

// Gives an empty list both for no listing and for an empty one, so tests that care check `merged`
// itself.
std::vector<std::string> bell_ids(const bell::Questions& q) {
  std::vector<std::string> out;
  if (q.merged)
    for (const auto& x : *q.merged) out.push_back(x.id);
  return out;
}

// The announcements are empty, so the questions are the only content a test supplies. The bell
// starts closed.
bell::Bell bell_on(bell::Tab tab) {
  bell::Bell b = bell::make(jiv::testing::tree() / "bell-feed" / "mux-view.json");
  b.payload = bell::Json{{"announcements", bell::Json::array()}};
  b.tab = tab;
  return b;
}

// The row texts at a width of 80 and a time of 0, in the order the bell shows them.
std::vector<std::string> bell_texts(const bell::Bell& b, const bell::Questions& q) {
  std::vector<std::string> out;
  for (const auto& r : bell::rows(b, q, 80, 0)) out.push_back(r.text);
  return out;
}

// Walks one desk through its states in turn: nothing held, listing and index held, a read under
// way, and a failed read.
TEST(BellFeed, TheBellReadsTheMergedQuestionsAndTheListingsState) {
  Desk d;
  bell::Questions q = bell_questions(d);
  EXPECT_FALSE(q.merged) << "neither slot holds a listing";
  EXPECT_FALSE(q.fold_failed);
  EXPECT_FALSE(q.index_loaded);

  // Not ready and with its own creation time, to show that both fields reach the bell unchanged.
  auto waiting = bell_item("q-2", "open", false);
  waiting.created_at = "2026-03-02T08:00:00Z";
  apply_questions_fold(d, bell_fold({bell_item("q-1"), waiting, bell_item("q-3", "answered")}));
  // q-3 is in both slots, open here but answered in the listing, so the merge has to choose one
  // copy; q-9 is in the index alone.
  apply_questions_index(d, bell_fold({bell_item("q-3"), bell_item("q-9")}));
  q = bell_questions(d);
  EXPECT_EQ(bell_ids(q), (std::vector<std::string>{"q-1", "q-2", "q-3", "q-9"})) << "the listing leads the merge";
  ASSERT_TRUE(q.merged);
  const bell::Question& second = (*q.merged)[1];
  EXPECT_EQ(second.title, "title of q-2");
  EXPECT_EQ(second.state, "open");
  EXPECT_EQ(second.created_at, "2026-03-02T08:00:00Z");
  EXPECT_FALSE(second.ready);
  EXPECT_TRUE((*q.merged)[2].settled);
  EXPECT_EQ((*q.merged)[2].state, "answered") << "the listing's copy, not the index's";
  EXPECT_TRUE(q.index_loaded);
  EXPECT_FALSE(q.refreshing);

  d.needs_fetch_inflight = true;
  EXPECT_TRUE(bell_questions(d).refreshing) << "a read again while questions are held";
  // A text in place of a listing reports a failed read. It also ends the fetch, which is why
  // refreshing is false again below although questions are still held.
  apply_questions_fold(d, std::string("needs timed out after 10s"));
  q = bell_questions(d);
  EXPECT_TRUE(q.fold_failed);
  EXPECT_EQ(q.error, std::optional<std::string>("needs timed out after 10s"));
  EXPECT_FALSE(q.refreshing);
  EXPECT_EQ(bell_ids(q), (std::vector<std::string>{"q-3", "q-9", "q-1", "q-2"})) << "the index leads after a failure";

  // On a fresh desk the fetch runs with no questions held, the one difference from the case above.
  Desk first_read;
  first_read.needs_fetch_inflight = true;
  EXPECT_FALSE(bell_questions(first_read).refreshing) << "the first read is loading, not refreshing";
}

TEST(BellFeed, TheQuestionsTabShowsTheDesk) {
  const bell::Bell b = bell_on(bell::Tab::Questions);
  Desk d;
  // Only the error is held at this point, so the tab has a single row to show.
  apply_questions_fold(d, std::string("needs exited 2: no home"));
  EXPECT_EQ(bell_texts(b, bell_questions(d)),
            (std::vector<std::string>{"stale: needs exited 2: no home \u00b7 showing the last read"}))
      << "a failed listing and no index";
  // q-1 comes first in the index but is not ready, so q-2 has to move ahead of it.
  apply_questions_index(d, bell_fold({bell_item("q-1", "open", false), bell_item("q-2"), bell_item("q-3", "answered")}));
  EXPECT_EQ(bell_texts(b, bell_questions(d)),
            (std::vector<std::string>{"q-2", "q-1", "Answered (1)", "q-3", ""}))
      << "the index is held: ready first, then the answered with their clear row";
  // Two questions are open, but q-1 is not ready and the label counts q-2 alone.
  EXPECT_EQ(bell::button_label(b, bell_questions(d)), "\uf0f3\u00b9") << "one ready open question";
}

// Follows one request from the bell's key to a started task, then repeats it while the action runs
// and after it ends.
TEST(BellFeed, TheBellsClearRequestBecomesTheDesksStagedClear) {
  Desk d;
  std::vector<std::function<void()>> started;
  d.spawn = [&](std::function<void()> task) { started.push_back(std::move(task)); };
  apply_questions_fold(d, bell_fold({bell_item("q-1", "answered")}));
  bell::Bell b = bell_on(bell::Tab::Questions);
  b.open = true;
  // Taken once and used for all the key presses below, so only the bell's own flags change between
  // them.
  const bell::Questions q = bell_questions(d);
  bell::keys(b, q, "c", 80, 0);
  ASSERT_TRUE(b.clear_requested);

  // The pass stages the clear before it reports back, so the bell learns in the same turn that an
  // action is in flight.
  bell_pass(d, b);
  EXPECT_FALSE(b.clear_requested) << "handed over";
  EXPECT_TRUE(d.action.clear_request);
  EXPECT_TRUE(d.action.in_flight);
  EXPECT_TRUE(b.clear_in_flight);
  kick_action(d, Senders{[](QuestionsFold) {}, [](QuestionsResult) {}, [](ActionResult) {}});
  // The recorder keeps the task without calling it, so the action stays in flight until the test
  // ends it by hand.
  EXPECT_EQ(started.size(), 1u) << "the clear's door starts";
  EXPECT_FALSE(d.action.clear_request);

  bell::keys(b, q, "c", 80, 0);
  EXPECT_FALSE(b.clear_requested) << "the bell asks nothing while a question action runs";
  b.clear_requested = true;  // asked before the bell learned of the action
  bell_pass(d, b);
  EXPECT_FALSE(b.clear_requested);
  EXPECT_FALSE(d.action.clear_request) << "the desk takes no second action";

  d.action.in_flight = false;  // the action ended
  // The bell's copy of the flag changes only in a pass, so one is needed before the key works
  // again.
  bell_pass(d, b);
  EXPECT_FALSE(b.clear_in_flight);
  bell::keys(b, q, "c", 80, 0);
  EXPECT_TRUE(b.clear_requested);
}

// An empty `needs_started` is what makes the listing due, so the test sets a time and watches
// which passes remove it.
TEST(BellFeed, OpeningTheBellMakesTheListingDueAtOnce) {
  Desk d;
  bell::Bell b = bell_on(bell::Tab::All);
  const auto started = std::chrono::steady_clock::now();
  d.needs_started = started;
  bell_pass(d, b);
  EXPECT_EQ(d.needs_started, started) << "a closed bell asks for nothing";
  bell::open(b);
  bell_pass(d, b);
  EXPECT_FALSE(d.needs_started) << "opened since the last turn";
  // Stands for a read that has started since; the bell is still open with the same generation, so
  // the next pass must leave the time alone.
  d.needs_started = started;
  bell_pass(d, b);
  EXPECT_EQ(d.needs_started, started) << "once per opening";
  bell::close(b);
  bell_pass(d, b);
  EXPECT_EQ(d.needs_started, started) << "closing asks for nothing";
  bell::open(b);
  bell_pass(d, b);
  EXPECT_FALSE(d.needs_started) << "opened again";
}

}  // namespace
}  // namespace jiv::client::questions
