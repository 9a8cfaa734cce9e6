/*
 * Tests the page parser, the kick that starts both sources, the page read and the merge of the two
 * sources in a desk. Parser tests feed literal pages. Kick tests go through `KickRig`, whose spawn
 * only records tasks, so each test plays the end of a read by hand: it clears the process-wide
 * mark for the page and applies a fold or an error for the listing. Read tests run a fake
 * `jiv-agents` whose answer and page are files in the test tree. The page's spacing and mark
 * outlive a single test, so tests that depend on them set them first.
 */
#include "mux/questions/index.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/testkit/test_env.h"
#include "mux/questions/internal/process_state.h"
#include "mux/view/view.h"

namespace t = jiv::testing;
using namespace jiv::client;
using namespace jiv::client::questions;

namespace {

// An item takes its state from the header above it, and the CRLF endings on some lines must not
// change how they are read.
TEST(QuestionsIndex, OpenAndDoneSectionsGiveOpenThenSettledItems) {
  const auto fold = parse_questions_index(
      "# Questions\r\n"
      "- [[q-0000000a|before any header]]\n"
      "## Open\n"
      "- [[q-0000000b|second]]\n"
      "## All Done here\r\n"
      "- [[q-0000000c|third]]\n");
  ASSERT_TRUE(fold);
  ASSERT_EQ(fold->items.size(), 3u);
  // Item 0 stands before any header and item 1 under "## Open"; both count as open, so a page
  // without headers still gives usable items.
  for (int i : {0, 1}) {
    EXPECT_EQ(fold->items[i].state, "open");
    EXPECT_FALSE(fold->items[i].settled);
  }
  EXPECT_EQ(fold->items[2].id, "q-0000000c");
  EXPECT_EQ(fold->items[2].state, "answered");
  EXPECT_TRUE(fold->items[2].settled);
  EXPECT_TRUE(fold->items[2].ready);
  EXPECT_TRUE(fold->items[2].options.empty());
  EXPECT_FALSE(fold->items[2].asker);
  // Done items stay in `items`, marked settled. The fold's own `answered` list stays empty and
  // `as_of` unset when the page is the source.
  EXPECT_TRUE(fold->answered.empty());
  EXPECT_FALSE(fold->as_of);
}

TEST(QuestionsIndex, ADatedNoteGivesItsIdKindAndCreationTime) {
  // The link target is cut at its dashes: "20260314" becomes midnight UTC of that day, and "q"
  // with the eight hex digits after it becomes the id, its letter case kept. The trailing
  // "ship-it" is not part of the id.
  const auto fold = parse_questions_index("- [[20260314-q-deadBEEF-ship-it|Ship it?]] \u00b7 pin \u00b7 ada\n");
  ASSERT_TRUE(fold);
  const auto& q = fold->items.at(0);
  EXPECT_EQ(q.id, "q-deadBEEF");
  EXPECT_EQ(q.kind, "pin");
  EXPECT_EQ(q.created_at, "2026-03-14T00:00:00Z");
  EXPECT_EQ(q.title, "Ship it?");
  // With no date in front the creation time is an empty string, and with no separator after the
  // link the kind falls back to "question".
  const auto plain = parse_questions_index("- [[q-0A1B2C3D|Upper]]\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->items.at(0).id, "q-0A1B2C3D");
  EXPECT_EQ(plain->items.at(0).kind, "question");
  EXPECT_EQ(plain->items.at(0).created_at, "");
}

TEST(QuestionsIndex, MalformedLinesAreSkipped) {
  // Each line is parsed as a page of its own, so an empty result shows that this very line gave no
  // item.
  for (const char* line : {
           "- [[q-0A1B2C3|seven]]",       // 7 hex digits
           "- [[q-0A1B2C3D4|nine]]",      // 9
           "- [[q-0A1B2C3G|not hex]]",    // a letter past f
           "- [[q-0A1B2C3D|no close",     // no "]]"
           "- [[q-0A1B2C3D]]",            // no "|"
           "- [[x-q-12-q-0A1B2C3D|later q]]",  // only the first "q" piece is looked at
           "* [[q-0A1B2C3D|not a list dash]]",
       })
    EXPECT_FALSE(parse_questions_index(line)) << line;
  // Headers alone give no fold at all, not an empty one; the read task relies on this to send
  // nothing for such a page.
  EXPECT_FALSE(parse_questions_index("## Open\n## Done\n"));
  EXPECT_FALSE(parse_questions_index(""));
}

// A header that does not contain "Done" in exactly this case leaves its items open.
TEST(QuestionsIndex, DoneIsMatchedWithItsCaseAnywhereInTheHeader) {
  const auto lower = parse_questions_index("## done\n- [[q-00000001|a]]\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->items[0].state, "open");
  // "UnDone" contains "Done", and the match is on a substring, so the item counts as answered.
  const auto inner = parse_questions_index("## UnDone\n- [[q-00000001|a]]\n");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->items[0].state, "answered");
}

TEST(QuestionsIndex, TheFirstSeparatorMayStandInsideTheLabel) {
  // The kind is the text between the first and second separators, here "pin", even though both
  // stand inside the label. The title is still the whole label.
  const auto pin = parse_questions_index("- [[q-00000001|Go \u00b7 pin \u00b7 now]]\n");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->items[0].kind, "pin");
  EXPECT_EQ(pin->items[0].title, "Go \u00b7 pin \u00b7 now");
  // The segment runs from the label's separator: "later]] " is no pin.
  const auto question = parse_questions_index("- [[q-00000001|Go \u00b7 later]] \u00b7 pin\n");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->items[0].kind, "question");
  // A label of spaces is trimmed to an empty title, but the item itself is kept.
  const auto blank = parse_questions_index("- [[q-00000001|   ]]\n");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->items[0].title, "");
}

// A desk whose tasks are recorded, not run, so each kick's starts can be counted.
struct KickRig {
  View view{40, 160, "main", {}, t::tree() / "view" / "mux-view.json"};
  Desk desk;
  std::vector<std::function<void()>> started;
  Senders senders{[](QuestionsFold) {}, [](QuestionsResult) {}, [](ActionResult) {}};
  KickRig() {
    // The lambda holds `this`, so a rig must stay where it was built: a copy's desk would record
    // into the first rig's list.
    desk.spawn = [this](std::function<void()> task) { started.push_back(std::move(task)); };
    // This state is shared by the whole process. With a last start of 0, a kick at wall time
    // 1,000,000 ms is well past the 10,000 ms spacing, so the first kick of each test may start
    // the read.
    internal::index_kicked_at_ms() = 0;
    internal::index_inflight() = false;
  }
  // Recorded tasks are not run, so no read clears the mark; left set, it would hold back later
  // index reads in this process.
  ~KickRig() { internal::index_inflight() = false; }
};

TEST(QuestionsKick, BothSourcesAreReadOnlyWhileTheSidelineShows) {
  KickRig r;
  r.view.sideline_shown = false;
  const Instant t0{};
  maybe_kick(r.view, r.desk, r.senders, {1'000'000, t0});
  EXPECT_TRUE(r.started.empty());
  r.view.sideline_shown = true;
  // The clock is the same as in the hidden kick above, so two starts here also prove that a hidden
  // kick does not use up the spacing.
  maybe_kick(r.view, r.desk, r.senders, {1'000'000, t0});
  EXPECT_EQ(r.started.size(), 2u);  // the index read and the listing
  EXPECT_TRUE(r.desk.needs_fetch_inflight);
  EXPECT_TRUE(internal::index_inflight());
}

TEST(QuestionsKick, EachSourceIsReadAtMostOnceEveryTenSecondsAndNeverTwiceAtATime) {
  KickRig r;
  const Instant t0{};
  maybe_kick(r.view, r.desk, r.senders, {1'000'000, t0});
  ASSERT_EQ(r.started.size(), 2u);
  // Both still in flight: nothing more however late.
  maybe_kick(r.view, r.desk, r.senders, {2'000'000, t0 + std::chrono::seconds(60)});
  EXPECT_EQ(r.started.size(), 2u);
  // Both ended; 9.999 s after the last starts neither is due.
  internal::index_inflight() = false;
  // A failed listing ends its fetch just as a good one does, so from here only the spacing can
  // hold back the next start.
  apply_questions_fold(r.desk, std::string("needs --items exited 1"));
  // Both clocks move together: 1,009,999 - 1,000,000 is 9,999 ms, one short of the spacing. At
  // 1,010,000 the difference is exactly 10,000 and both sources start, which makes 2 + 2 = 4.
  maybe_kick(r.view, r.desk, r.senders, {1'009'999, t0 + std::chrono::milliseconds(9'999)});
  EXPECT_EQ(r.started.size(), 2u);
  maybe_kick(r.view, r.desk, r.senders, {1'010'000, t0 + std::chrono::seconds(10)});
  EXPECT_EQ(r.started.size(), 4u);
}

TEST(QuestionsKick, ASuccessfulActionLetsTheListingBeFetchedAtOnce) {
  KickRig r;
  const Instant t0{};
  maybe_kick(r.view, r.desk, r.senders, {1'000'000, t0});
  // This ends the listing's fetch only. The index mark stays set, because its recorded task never
  // ran.
  apply_questions_fold(r.desk, QuestionsFold{});
  r.desk.action.in_flight = true;
  apply_question_action_result(r.view, r.desk, {true, "recorded, delivering"});
  EXPECT_EQ(r.view.notice(), "needs: recorded, delivering");
  EXPECT_TRUE(r.desk.fold_wanted);
  // One second is inside the ten-second spacing, so the third start comes from `fold_wanted`
  // overriding it. It can only be the listing, as the index read still counts as in flight.
  maybe_kick(r.view, r.desk, r.senders, {1'000'001, t0 + std::chrono::seconds(1)});
  EXPECT_EQ(r.started.size(), 3u);
}

TEST(QuestionsIndexRead, ThePageInTheDirectoryTheLookupPrintsIsSent) {
  t::EnvScope env("JIV_FAKE_DIR", (t::tree() / "fake").string());
  const auto dir = t::tree() / "questions dir";
  t::write_file(dir / "questions.md", "## Open\n- [[q-00000001|one]]\n");
  // The printed path has spaces before it, a newline after it and a space within its name: the
  // outer ones must be trimmed and the inner one kept.
  t::write_file(t::tree() / "fake" / "answers" / "state-path-questions", "  " + dir.string() + "\n");
  std::vector<QuestionsFold> sent;
  // The kick normally sets this mark. It is set by hand here so that finding it false afterwards
  // proves the read cleared it.
  internal::index_inflight() = true;
  index_read_task(t::fake_bin("jiv-agents").string(), [&](QuestionsFold f) { sent.push_back(std::move(f)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].items.at(0).id, "q-00000001");
  EXPECT_FALSE(internal::index_inflight());
}

TEST(QuestionsIndexRead, EveryFailureIsSilentAndClearsTheInFlightMark) {
  const auto dir = t::tree() / "q";
  // The lookup's answer is good in all the cases, so each failure comes from the case's knobs or
  // its page.
  t::write_file(t::tree() / "fake" / "answers" / "state-path-questions", dir.string());
  // The two lookup cases carry a valid page, so their silence cannot come from the page. The slow
  // one asks for 60,000 ms against a bound of 5,000 ms, so it takes about five seconds to run.
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    const char* page;  // nullptr: no page
  } cases[] = {
      {"lookup exits 1", {{"FAKE_STATE_PATH_EXIT", "1"}}, "- [[q-00000001|one]]\n"},
      {"lookup past its 5 s", {{"FAKE_STATE_PATH_DELAY_MS", "60000"}}, "- [[q-00000001|one]]\n"},
      {"no page", {}, nullptr},
      {"headers only", {}, "## Open\n## Done\n"},
  };
  for (const auto& c : cases) {
    auto knobs = c.knobs;
    knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
    t::EnvScope env(knobs);
    // The directory outlives a pass of the loop; without this the "no page" case would find the
    // page written for the case before it.
    std::filesystem::remove_all(dir);
    if (c.page) t::write_file(dir / "questions.md", c.page);
    bool sent = false;
    internal::index_inflight() = true;
    index_read_task(t::fake_bin("jiv-agents").string(), [&](QuestionsFold) { sent = true; });
    EXPECT_FALSE(sent) << c.name;
    EXPECT_FALSE(internal::index_inflight()) << c.name;
  }
}

TEST(QuestionsSlots, TheMergeLeadsWithTheLastGoodSourceAndDropsRepeatedIds) {
  Desk d;
  EXPECT_FALSE(questions_merged(d));
  QuestionsFold needs, index;
  needs.items.resize(2);
  needs.items[0].id = "a";
  needs.items[0].title = "from needs";
  needs.items[1].id = "b";
  index.items.resize(2);
  index.items[0].id = "c";
  index.items[1].id = "a";
  index.items[1].title = "from index";
  // The order of these two calls matters: the source that landed last leads the merge, so the
  // listing goes in second.
  apply_questions_index(d, index);
  apply_questions_fold(d, needs);
  auto merged = questions_merged(d);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 3u);
  // The listing gives "a" and "b", then the index adds "c"; its own "a" is dropped as a repeat, so
  // three of the four items remain and "a" keeps the listing's title.
  EXPECT_EQ((*merged)[0].title, "from needs");
  EXPECT_EQ((*merged)[2].id, "c");
  // A failed listing keeps its slot, holds the error and lets the index lead.
  apply_questions_fold(d, std::string("needs --items exited 1"));
  EXPECT_EQ(d.needs_error, "needs --items exited 1");
  EXPECT_EQ(d.needs_slot->items.size(), 2u);
  merged = questions_merged(d);
  // With the index leading, the order is "c", "a" and then "b", which only the kept listing slot
  // still has.
  EXPECT_EQ((*merged)[0].id, "c");
  EXPECT_EQ((*merged)[1].title, "from index");
  EXPECT_EQ((*merged)[2].id, "b");
  // The page opens on a copy, which later listings do not change.
  ASSERT_TRUE(open_detail_on(d, "b"));
  d.needs_slot->items[1].title = "changed";
  // Item "b" had no title when the page opened, so the copy still shows an empty one.
  EXPECT_EQ(d.detail->item.title, "");
  // An unknown id also closes the page that was open, rather than leaving the old one up.
  EXPECT_FALSE(open_detail_on(d, "zzz"));
  EXPECT_FALSE(d.detail);
}

}  // namespace
