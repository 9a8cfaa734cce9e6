// The bell: its rows (standing, de-duplication, wrapping, the orders of the
// tabs, the tab labels), the fetch's generations, and the panel's texts, keys,
// clicks, button, seen mark and painting.

#include "mux/bell/bell.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/bell/testing/grid_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/settings/view_store.h"
#include "mux/view/width.h"

namespace jiv::client::bell {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only stamps that parse. Fractions of a
// second survive down to the millisecond, which the expiry and seen mark cases depend on.
int64_t ms(const char* rfc3339) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time_text::parse_rfc3339(rfc3339)->time_since_epoch())
      .count();
}

// The tests pass this fixed instant as `now_ms`, so what still stands does not depend on the clock
// of the machine running them.
const int64_t kNow = ms("2026-03-01T12:00:00Z");

// `extra` is the base object. The summary and `ts` are written over it, while `system` and `from`
// are filled in only when `extra` lacks them, so a case can supply a non-boolean flag or another
// sender. An empty summary leaves the key out altogether, which is how the cases without a summary
// are built.
Json ann(std::string summary, std::optional<std::string> ts = std::nullopt, Json extra = Json::object()) {
  Json a = extra;
  if (!summary.empty()) a["summary"] = summary;
  if (ts) a["ts"] = *ts;
  if (!a.contains("system")) a["system"] = false;
  if (!a.contains("from")) a["from"] = "ops";
  return a;
}

// An empty list still yields an `announcements` array, so the bell counts as loaded with nothing
// in it. That differs from a reset payload, whose counts show as "…".
Json payload(std::vector<Json> list) { return Json{{"announcements", Json(list)}}; }

// For a question row the text is its id and for the clear row it is empty, so the expected lists
// below hold ids rather than titles.
std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.text);
  return out;
}

// Sets the payload directly instead of going through `apply`, so the unseen mark is not worked out
// and the generation does not matter. Tests of either of those call `apply` themselves. The panel
// starts closed.
Bell bell_with(std::vector<Json> list, Tab tab = Tab::All) {
  Bell b = make(jiv::testing::tree() / "bell" / "mux-view.json");
  b.payload = payload(std::move(list));
  b.tab = tab;
  return b;
}

// `settled` also changes the state to "answered", so a settled question fails both halves of the
// open test. A `created_at` such as "t" does not parse and counts as undated.
Question question(std::string id, std::string created_at, bool ready = false, bool settled = false) {
  return Question{id, "title of " + id, settled ? "answered" : "open", std::move(created_at), settled, ready};
}

// An empty list here still means loaded, which shows as "no open questions". A default `Questions`
// has no `merged` at all and shows as loading.
Questions loaded(const std::vector<Question>& list) {
  Questions q;
  q.merged = list;
  return q;
}

// ---- the rows

TEST(BellRows, AnAnnouncementStandsUntilTheMillisecondItExpires) {
  // The expiry lies one millisecond past the full second, so code that dropped fractions would
  // fail here. At .000 the announcement stands, and at .001 it is already gone.
  const std::string at = "2026-03-01T12:00:00.001Z";
  const Json a = ann("deploy", "2026-03-01T11:00:00Z", {{"expires", at}});
  EXPECT_TRUE(standing(a, ms(at.c_str()) - 1));
  EXPECT_FALSE(standing(a, ms(at.c_str())));
  EXPECT_TRUE(standing(ann("x", {}, {{"expires", "soon"}}), kNow)) << "an unparsable expiry always stands";
  EXPECT_TRUE(standing(ann("x", {}, {{"expires", 17}}), kNow));
  EXPECT_TRUE(standing(ann("x"), kNow));

  // Index 2 is the Announcements tab. The two summaries have different subjects, so the drop from
  // 2 to 1 comes from the expiry and not from de-duplication.
  Bell b = bell_with({a, ann("other", "2026-03-01T10:00:00Z")});
  EXPECT_EQ(tab_counts(b, {}, ms(at.c_str()) - 1)[2], "2");
  EXPECT_EQ(tab_counts(b, {}, ms(at.c_str()))[2], "1") << "it leaves every count";
  b.tab = Tab::Announcements;
  EXPECT_EQ(texts(rows(b, {}, 80, ms(at.c_str()))), (std::vector<std::string>{"ops: other"}));
}

TEST(BellRows, SummariesDifferingInDigitsShowOnceAsTheNewestAtTheFirstsPlace) {
  // Builds 41 and 42 share the subject "build ## failed". The 10:05 entry wins but takes the place
  // of the 10:00 one, ahead of "disk low". "deploy 9" becomes "deploy #" and "deploy 10" becomes
  // "deploy ##", so both stay.
  const std::vector<Json> list = {ann("build 41 failed", "2026-03-01T10:00:00Z", {{"from", "ci"}}),
                                  ann("disk low", "2026-03-01T10:01:00Z"),
                                  ann("build 42 failed", "2026-03-01T10:05:00Z", {{"from", "ci2"}}),
                                  ann("deploy 9 done", "2026-03-01T09:00:00Z"),
                                  ann("deploy 10 done", "2026-03-01T09:00:00Z")};
  Bell b = bell_with(list, Tab::Announcements);
  EXPECT_EQ(texts(rows(b, {}, 80, kNow)), (std::vector<std::string>{"ci2: build 42 failed", "ops: disk low",
                                                                       "ops: deploy 9 done", "ops: deploy 10 done"}))
      << "numbers of another length are another subject";
  EXPECT_EQ(subject_of(list[0]), "build ## failed");
  EXPECT_EQ(subject_of(Json::object()), "");
}

TEST(BellRows, TiesAndMissingTimesKeepTheEarlierEntry) {
  struct Case {
    const char* what;
    std::vector<Json> list;
    std::string shown;
  };
  // Within a case the summaries share one subject, "a #" or the empty one, so exactly one row must
  // remain. The sender tells which entry won. In the last case the 11:00 entry beats both the
  // 10:00 one and the undated one, and its heading ends after the colon.
  const Case cases[] = {
      {"equal stamps", {ann("a 1", "2026-03-01T10:00:00Z", {{"from", "first"}}), ann("a 2", "2026-03-01T10:00:00Z")},
       "first: a 1"},
      {"a later entry without ts", {ann("a 1", "2026-03-01T10:00:00Z", {{"from", "first"}}), ann("a 2")},
       "first: a 1"},
      {"an unparsable ts is none", {ann("a 1", "2026-03-01T10:00:00Z", {{"from", "first"}}), ann("a 2", "later")},
       "first: a 1"},
      {"a stamp beats none", {ann("a 1"), ann("a 2", "2026-03-01T10:00:00Z", {{"from", "second"}})}, "second: a 2"},
      {"no summary at all", {ann("", "2026-03-01T10:00:00Z"), ann("", "2026-03-01T11:00:00Z", {{"from", "late"}}),
                             ann("")},
       "late: "},
  };
  for (const Case& c : cases) {
    Bell b = bell_with(c.list, Tab::Announcements);
    EXPECT_EQ(texts(rows(b, {}, 80, kNow)), std::vector<std::string>{c.shown}) << c.what;
  }
}

TEST(BellRows, BodiesWrapToThePanelLessFourByDisplayColumns) {
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho";
  // Each pair is the screen width and the widest body line allowed. The panel stops growing at 48
  // columns, so 200 gives 44 just as 48 does. At 4 columns nothing would be left after taking off
  // four, and the width is held at 1 so that wrapping can still advance.
  for (const auto& [cols, widest] : std::vector<std::pair<uint16_t, size_t>>{{30, 26}, {48, 44}, {200, 44}, {4, 1}}) {
    std::vector<Row> out;
    push_announcement(out, ann("s", {}, {{"body", words}}), cols);
    ASSERT_GT(out.size(), 2u);
    size_t most = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      ASSERT_EQ(out[i].kind, Row::Kind::Note);
      ASSERT_EQ(out[i].text.substr(0, 2), "  ");
      // The two-blank indent is taken off, because the limit applies to the wrapped text alone.
      most = std::max(most, chrome::str_cols(out[i].text) - 2);
    }
    EXPECT_LE(most, widest) << cols;
    // The longest words have seven letters. A line ends early only when a blank and the next word
    // do not fit, so a filled line falls at most seven columns short, and the eight allowed here
    // covers that.
    EXPECT_GE(most + 8, widest) << "lines are filled: " << cols;
  }
  // A 60-character word: 44 and 16 columns, and the next word joins its tail.
  std::vector<Row> out;
  push_announcement(out, ann("s", {}, {{"body", std::string(60, 'w') + " tail"}}), 48);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ops: s", "  " + std::string(44, 'w'),
                                                   "  " + std::string(16, 'w') + " tail"}));
  // Wide characters count two columns.
  out.clear();
  // A screen of 10 columns leaves 6 for the text. Three wide characters use them up, so the fourth
  // starts the next line and " x" joins it. Counting bytes or code points would break the line
  // elsewhere.
  push_announcement(out, ann("s", {}, {{"body", "\u4e00\u4e01\u4e02\u4e03 x"}}), 10);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ops: s", "  \u4e00\u4e01\u4e02", "  \u4e03 x"}));
}

TEST(BellRows, BodyLineFeedsTabsAndControlsAreBlanksAndWhiteSpaceGivesNoRows) {
  struct Case {
    Json body;
    std::vector<std::string> lines;
  };
  // Only the control bytes turn into blanks. The printable rest of an escape sequence, here "[2J",
  // stays as plain text. A body that is blank, empty or not a string adds no rows at all.
  const Case cases[] = {
      {"one\ntwo\tthree", {"  one two three"}},
      {"bell\x07rings\x1b[2J", {"  bell rings [2J"}},
      {" \n\t  ", {}},
      {"", {}},
      {17, {}},
  };
  for (const Case& c : cases) {
    std::vector<Row> out;
    push_announcement(out, ann("s", {}, {{"body", c.body}}), 80);
    std::vector<std::string> lines = texts(out);
    // The first row is the heading, which is pushed even when the body yields nothing.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.body.dump();
  }
  // The literal is split after \x7f because the following b would otherwise be read as another hex
  // digit of the escape. U+0085 is a control and becomes a blank, while the no-break space U+00A0
  // is not one and is kept.
  EXPECT_EQ(wrap_body("a\x7f" "b\u0085c\u00a0d"), "a b c\u00a0d");
  // The heading's fallbacks, the gear of a system sender and the expiry as received.
  std::vector<Row> out;
  // A numeric `from` gives the sender "system", and the missing summary leaves the text after the
  // colon empty. The expiry does not parse, so the announcement stands and the received text is
  // shown unchanged.
  push_announcement(out, Json{{"system", true}, {"expires", "tomorrow"}, {"from", 3}}, 80);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"\u2699 system: ", "  expires tomorrow"}));
  EXPECT_EQ(out[0].kind, Row::Kind::Announcement);
}

TEST(BellRows, AllSortsNewestFirstQuestionsAheadOnTiesAndUndatedLast) {
  // "q-done" has the joint newest time but is settled, so it must not appear. "q-bad" has a time
  // that does not parse and sorts with the undated entries.
  const std::vector<Question> qs = {question("q-old", "2026-03-01T08:00:00Z"), question("q-tie", "2026-03-01T10:00:00Z"),
                                    question("q-bad", "whenever"), question("q-done", "2026-03-01T11:00:00Z", true, true)};
  // The "epoch" entry is dated one millisecond after the epoch, so undated entries have to sort
  // below even the smallest positive time. At equal rank the question comes first, which puts
  // "q-bad" ahead of "undated".
  const std::vector<Json> list = {ann("tie", "2026-03-01T10:00:00Z"), ann("undated"), ann("new", "2026-03-01T11:00:00Z"),
                                  ann("epoch", "1970-01-01T00:00:00.001Z")};
  // The pointers refer into `list`, which must neither change nor go away while they are in use.
  std::vector<const Json*> ptrs;
  for (const auto& a : list) ptrs.push_back(&a);
  EXPECT_EQ(texts(all_rows(&qs, ptrs, 80)), (std::vector<std::string>{"ops: new", "q-tie", "ops: tie", "q-old",
                                                                        "ops: epoch", "q-bad", "ops: undated"}));
}

TEST(BellRows, ASystemFlagThatIsNoBooleanShowsOnlyUnderAllAndCountsAsAnnouncement) {
  Bell b = bell_with({ann("stringly", "2026-03-01T10:00:00Z", {{"system", "yes"}}),
                      ann("sys", "2026-03-01T09:00:00Z", {{"system", true}}), ann("plain", "2026-03-01T08:00:00Z")});
  const std::vector<Question> none;
  const Questions q = loaded(none);
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"ops: stringly", "\u2699 ops: sys", "ops: plain"}));
  b.tab = Tab::Announcements;
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"ops: plain"}));
  b.tab = Tab::System;
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"\u2699 ops: sys"}));
  // In tab order the counts are 3, 0, 2 and 1. Announcements counts "stringly" and "plain"
  // although its rows show "plain" alone, so the count cannot be taken from the number of rows.
  EXPECT_EQ(tab_counts(b, q, kNow), (std::array<std::string, 4>{"3", "0", "2", "1"}));
  // Under All, one subject shows once even when only one of the two is a system announcement.
  Bell mixed = bell_with({ann("x 1", "2026-03-01T10:00:00Z", {{"system", true}}), ann("x 2", "2026-03-01T11:00:00Z")});
  // Both summaries have the subject "x #". The 11:00 entry wins and is the plain one, so the row
  // shows no gear.
  EXPECT_EQ(texts(rows(mixed, q, 80, kNow)), (std::vector<std::string>{"ops: x 2"}));
}

TEST(BellRows, TheQuestionsTabPutsReadyOnesFirstThenTheAnswered) {
  const std::vector<Question> qs = {question("a", "t"), question("b", "t", true), question("c", "t"),
                                    question("d", "t", true), question("e", "t", false, true)};
  EXPECT_EQ(question_rows(qs).size(), 4u);
  Bell b = bell_with({}, Tab::Questions);
  // Ready questions b and d come first, then a and c, each pair in list order. The header and the
  // settled e follow, and the last, empty text belongs to the clear row. The times are all "t", so
  // they cannot influence the order.
  EXPECT_EQ(texts(rows(b, loaded(qs), 80, kNow)), (std::vector<std::string>{"b", "d", "a", "c", "Answered (1)", "e", ""}));
  EXPECT_EQ(rows(b, loaded(qs), 80, kNow).back(), (Row{Row::Kind::ClearAnswered, "", 1}));
  const std::vector<Question> none;
  EXPECT_EQ(texts(rows(b, loaded(none), 80, kNow)), (std::vector<std::string>{"no open questions"}));
  Questions refreshing = loaded(none);
  refreshing.refreshing = true;
  // The refreshing note goes on top and does not replace the rows already known.
  EXPECT_EQ(texts(rows(b, refreshing, 80, kNow)), (std::vector<std::string>{"refreshing...", "no open questions"}));
}

TEST(BellRows, TabSpansLayTheLabelsOutOneBlankApart) {
  // "All 3" is five columns wide, so it covers 4 to 9 with the end excluded. After one blank
  // "Questions 2" starts at 10 and its eleven columns end at 21. The other tabs follow in the same
  // way.
  EXPECT_EQ(tab_spans({"3", "2", "1", "0"}, 4), (std::vector<TabSpan>{{Tab::All, 4, 9},
                                                                      {Tab::Questions, 10, 21},
                                                                      {Tab::Announcements, 22, 37},
                                                                      {Tab::System, 38, 46}}));
  // The ellipsis is three bytes but one column. "All …" therefore ends at 41 and Questions starts
  // at 42; measuring in bytes would shift the later tabs.
  EXPECT_EQ(tab_spans({"\u2026", "\u2026", "12", "0"}, 36)[1], (TabSpan{Tab::Questions, 42, 53}));
}

// ---- the fetch

TEST(BellFetch, OneAtATimeEvery30sOnlyWithTheSidelineShown) {
  Bell b = bell_with({});
  b.payload.reset();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(maybe_kick(b, 0, t0)) << "no room for the sideline";
  EXPECT_EQ(maybe_kick(b, 28, t0), std::optional<uint64_t>(0));
  EXPECT_FALSE(maybe_kick(b, 28, t0 + 40s)) << "one in flight";
  // Landing an answer of the current generation frees the slot, but the next fetch still waits for
  // its time. The 30 s run from the start at `t0`, not from the landing, so 29 s is too early and
  // 30 s is due.
  apply(b, {}, 0, Json{{"announcements", Json::array()}}, 80, kNow);
  EXPECT_FALSE(b.in_flight);
  EXPECT_FALSE(maybe_kick(b, 28, t0 + 29s));
  EXPECT_TRUE(maybe_kick(b, 28, t0 + 30s));

  // An error text travels through `post` like a document does. The answer is checked right after
  // the call, so it must have been posted by the time `fetch_task` returns.
  std::vector<std::pair<uint64_t, GatherResult>> posted;
  fetch_task(7, [] { return GatherResult{std::string("mail-threads timed out after 30s")}; },
             [&](uint64_t g, GatherResult r) { posted.emplace_back(g, std::move(r)); });
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, 7u);
  EXPECT_EQ(std::get<std::string>(posted[0].second), "mail-threads timed out after 30s");
}

TEST(BellFetch, AnswersOfAnEarlierOpeningOrClosingAreDroppedAndANewFetchFollows) {
  Bell b = bell_with({});
  b.payload.reset();
  const auto t0 = std::chrono::steady_clock::now();
  const auto before_open = maybe_kick(b, 28, t0);
  ASSERT_TRUE(before_open);
  // Opening moves to a new generation, so the answer still on its way for the earlier one is
  // dropped. The old fetch must not hold up the new one either: it is granted one second after the
  // first, well inside the 30 s.
  const uint64_t opened = open(b);
  EXPECT_NE(opened, *before_open);
  apply(b, {}, *before_open, payload({ann("old", "2026-03-01T10:00:00Z")}), 80, kNow);
  EXPECT_FALSE(b.payload) << "fetched before the panel opened";
  EXPECT_EQ(maybe_kick(b, 28, t0 + 1s), std::optional<uint64_t>(opened)) << "the opening made a fetch due at once";
  close(b);
  apply(b, {}, opened, payload({ann("late", "2026-03-01T10:00:00Z")}), 80, kNow);
  EXPECT_FALSE(b.payload) << "ended after the panel closed";
  EXPECT_FALSE(b.in_flight);
  // Closed and reopened: still an older generation.
  open(b);
  // The panel is open again, so checking only whether it is open would accept this answer. Closing
  // and reopening have each moved the generation on, and the number is what rejects it.
  apply(b, {}, opened, payload({ann("late", "2026-03-01T10:00:00Z")}), 80, kNow);
  EXPECT_FALSE(b.payload);
}

// ---- the panel

TEST(BellPanel, FailedFetchesSayStaleOrUnavailableAndKeepTheLastPayload) {
  Bell b = bell_with({}, Tab::Announcements);
  b.payload.reset();
  EXPECT_EQ(texts(rows(b, {}, 80, kNow)), (std::vector<std::string>{"nothing here", "loading announcements...",
                                                                       "\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582"}));
  EXPECT_EQ(tab_counts(b, {}, kNow)[0], "\u2026");
  // Passing `b.generation` makes each answer in this test a current one. With no payload to fall
  // back on, the error reads as "unavailable". After a success has cleared it, the next failure
  // keeps the payload and reads as "stale".
  apply(b, {}, b.generation, std::string("mail-threads exited 1: boom"), 80, kNow);
  EXPECT_EQ(texts(rows(b, {}, 80, kNow)), (std::vector<std::string>{"nothing here", "unavailable: mail-threads exited 1: boom"}));
  apply(b, {}, b.generation, payload({ann("kept", "2026-03-01T10:00:00Z")}), 80, kNow);
  EXPECT_FALSE(b.error);
  apply(b, {}, b.generation, std::string("mail-threads timed out after 30s"), 80, kNow);
  EXPECT_EQ(texts(rows(b, {}, 80, kNow)), (std::vector<std::string>{"ops: kept", "stale: mail-threads timed out after 30s"}));
  b.tab = Tab::All;
  const std::vector<Question> none;
  EXPECT_EQ(texts(rows(b, loaded(none), 80, kNow)), (std::vector<std::string>{"ops: kept"})) << "All shows no error";
  // A payload whose announcements is no list is as none.
  apply(b, {}, b.generation, Json{{"announcements", "x"}}, 80, kNow);
  EXPECT_EQ(tab_counts(b, {}, kNow)[3], "\u2026");
}

TEST(BellPanel, AFailedQuestionsFoldIsStaleOnlyWithoutAnIndex) {
  Bell b = bell_with({});
  Questions q;
  q.fold_failed = true;
  q.error = "needs timed out";
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"stale: needs timed out \u00b7 showing the last read"}));
  q.error.reset();
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"stale: read failed \u00b7 showing the last read"}));
  const std::vector<Question> qs = {question("a", "2026-03-01T10:00:00Z")};
  // `fold_failed` is still true here. The loaded index and the merged list are what make the
  // notice disappear.
  q.index_loaded = true;
  q.merged = qs;
  EXPECT_EQ(texts(rows(b, q, 80, kNow)), (std::vector<std::string>{"a"}));
  b.tab = Tab::Questions;
  EXPECT_EQ(texts(rows(b, Questions{}, 80, kNow)), (std::vector<std::string>{"loading questions...",
                                                                                "\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582\u2582"}));
  b.tab = Tab::All;
  EXPECT_EQ(texts(rows(b, Questions{}, 80, kNow)), (std::vector<std::string>{"loading questions..."}));
  // The payload is loaded and empty, so just the Questions count is unknown. All shows "0" here,
  // although it shows "…" while the payload itself is missing.
  EXPECT_EQ(tab_counts(b, Questions{}, kNow), (std::array<std::string, 4>{"0", "\u2026", "0", "0"}));
}

TEST(BellPanel, UnseenFollowsTheSeenMarkAndUnparsableMarksOrTimesCountAsNone) {
  struct Case {
    const char* what;
    std::optional<std::string> mark;
    std::vector<Json> list;
    bool unseen;
  };
  // The comparison is strict: one millisecond past the mark is unseen, and the mark itself is not.
  // An unparsable mark acts as no mark, so even an announcement from 2020 counts as new.
  const Case cases[] = {
      {"newer than the mark", "2026-03-01T10:00:00Z", {ann("a", "2026-03-01T10:00:00.001Z")}, true},
      {"the mark itself", "2026-03-01T10:00:00Z", {ann("a", "2026-03-01T10:00:00Z")}, false},
      {"no mark", std::nullopt, {ann("a", "2026-03-01T10:00:00Z")}, true},
      {"an unparsable mark", "yesterday", {ann("a", "2020-01-01T00:00:00Z")}, true},
      {"unparsable times are never unseen", std::nullopt, {ann("a", "noon"), ann("b")}, false},
  };
  for (const Case& c : cases) {
    Bell b = bell_with({});
    b.payload.reset();
    b.seen_mark = c.mark;
    apply(b, {}, b.generation, payload(c.list), 80, kNow);
    EXPECT_EQ(b.unseen, c.unseen) << c.what;
  }
}

TEST(BellPanel, AKeyMarksTheNewestStampSeenStoresItAndClearsTheDot) {
  const auto prefs = jiv::testing::tree() / "bell-seen" / "mux-view.json";
  Bell b = make(prefs);
  EXPECT_FALSE(b.seen_mark);
  apply(b, {}, b.generation,
        payload({ann("a", "2026-03-01T10:00:00+01:00"), ann("b", "2026-03-01T09:30:00Z"), ann("c", "2026-03-01T09:00:00Z")}),
        80, kNow);
  ASSERT_TRUE(b.unseen);
  // Twelve ready questions give a two-digit count, written as superscript one and two ahead of the
  // dot.
  const std::vector<Question> qs(12, question("r", "t", true));
  EXPECT_EQ(button_label(b, loaded(qs)), "\uf0f3\u00b9\u00b2\u2022");
  b.open = true;  // opened before the payload came
  // The key "x" changes neither tab nor selection here. Handling a key in the open panel is enough
  // to mark the announcements seen, which covers a payload that arrives after the opening.
  keys(b, {}, "x", 80, kNow);
  EXPECT_FALSE(b.unseen);
  EXPECT_EQ(button_label(b, loaded(qs)), "\uf0f3\u00b9\u00b2");
  EXPECT_EQ(view_store::bell_seen_at(view_store::read_raw(prefs)), std::optional<std::string>("2026-03-01T09:30:00Z"))
      << "the latest by time, saved as received";
  EXPECT_EQ(make(prefs).seen_mark, std::optional<std::string>("2026-03-01T09:30:00Z"));
  // Equal times: the later one in the list wins.
  Bell tie = make(jiv::testing::tree() / "bell-tie" / "mux-view.json");
  // Both stamps name the same instant. The seen mark takes the later entry on a tie, the opposite
  // of de-duplication, where the earlier one stays.
  tie.payload = payload({ann("a", "2026-03-01T10:00:00Z"), ann("b", "2026-03-01T11:00:00+01:00")});
  mark_seen(tie);
  EXPECT_EQ(tie.seen_mark, std::optional<std::string>("2026-03-01T11:00:00+01:00"));
}

TEST(BellPanel, TheButtonCountsReadyOpenQuestionsAtTheRightEnd) {
  Bell b = bell_with({});
  std::vector<Question> unready(3, question("u", "t"));
  EXPECT_EQ(button_label(b, loaded(unready)), "\uf0f3");
  EXPECT_EQ(button_label(b, {}), "\uf0f3");
  unready.push_back(question("settled", "t", true, true));
  EXPECT_EQ(button_label(b, loaded(unready)), "\uf0f3") << "a settled question is not open";
  const std::vector<Question> ready(12, question("r", "t", true));
  // The range ends at 99, leaving the last of the 100 columns free. Its start depends on the
  // label's display width, because the label is seven bytes long but only three characters.
  const auto [from, to] = button_range(b, loaded(ready), 100);
  EXPECT_EQ(to, 99);
  EXPECT_EQ(from, 99 - chrome::str_cols("\uf0f3\u00b9\u00b2"));
  EXPECT_TRUE(button_at(b, loaded(ready), 100, 0, from));
  EXPECT_FALSE(button_at(b, loaded(ready), 100, 0, to));
  EXPECT_FALSE(button_at(b, loaded(ready), 100, 1, from));
}

TEST(BellPanel, KeysMoveWithinTheRowsSwitchTabsOpenQuestionsAndClose) {
  const std::vector<Question> qs = {question("q1", "2026-03-01T10:00:00Z"), question("q2", "2026-03-01T09:00:00Z"),
                                    question("done", "t", false, true)};
  const Questions q = loaded(qs);
  Bell b = bell_with({ann("a", "2026-03-01T08:00:00Z")});
  open(b);
  // The All tab has three rows: q1, q2 and the announcement. The settled question is not among
  // them, so five presses of j stop at index 2.
  EXPECT_EQ(keys(b, q, "jjjjj", 80, kNow), Outcome{});
  EXPECT_EQ(b.selection, 2u) << "stops at the last row";
  EXPECT_EQ(keys(b, q, "kkkk", 80, kNow), Outcome{});
  EXPECT_EQ(b.selection, 0u);
  EXPECT_EQ(keys(b, q, "j\r", 80, kNow), (Outcome{Outcome::Kind::OpenDetail, "q2"}));
  EXPECT_EQ(keys(b, q, "\t", 80, kNow), Outcome{});
  EXPECT_EQ(b.tab, Tab::Questions);
  EXPECT_EQ(b.selection, 0u);
  // "c" asks for the clearing from row 0, so the clear row need not be selected. It must exist on
  // the tab, as the same key on Announcements shows.
  EXPECT_EQ(keys(b, q, "c", 80, kNow), Outcome{});
  EXPECT_TRUE(b.clear_requested);
  b.clear_requested = false;
  b.clear_in_flight = true;
  // The tab has five rows: q1, q2, the header, the settled question and the clear row. The presses
  // stop at index 4, and the selection stays there for the next Enter.
  keys(b, q, "jjjjj\r", 80, kNow);
  EXPECT_FALSE(b.clear_requested) << "a clearing in flight is not asked for again";
  b.clear_in_flight = false;
  keys(b, q, "\r", 80, kNow);
  EXPECT_TRUE(b.clear_requested) << "Enter on the clear row";
  keys(b, q, "3", 80, kNow);
  EXPECT_EQ(b.tab, Tab::Announcements);
  b.clear_requested = false;
  keys(b, q, "c", 80, kNow);
  EXPECT_FALSE(b.clear_requested) << "no clear row on this tab";
  // Two tabs on from Announcements pass System and wrap round to All.
  keys(b, q, "\t\t", 80, kNow);
  EXPECT_EQ(b.tab, Tab::All);
  const uint64_t gen = b.generation;
  // The keys of one read are handled in order. "q" closes the panel and moves the generation on,
  // so the "4" after it must not switch to System.
  keys(b, q, "q4", 80, kNow);
  EXPECT_FALSE(b.open);
  EXPECT_EQ(b.generation, gen + 1);
  EXPECT_EQ(b.tab, Tab::All) << "the keys after the close are dropped";
}

TEST(BellPanel, ANewPayloadKeepsTheSelectionWithinTheRows) {
  Bell b = bell_with({}, Tab::Announcements);
  apply(b, {}, b.generation, payload({ann("a"), ann("b"), ann("c"), ann("d")}), 80, kNow);
  b.selection = 3;
  apply(b, {}, b.generation, payload({ann("a")}), 80, kNow);
  EXPECT_EQ(b.selection, 0u);
  // An empty list still shows one note row, so index 5 is pulled back to that row.
  b.selection = 5;
  apply(b, {}, b.generation, payload({}), 80, kNow);
  EXPECT_EQ(b.selection, 0u) << "the note row alone";
}

TEST(BellPanel, ClicksHitTheButtonTabsAndRowsOfTheOpenPanelOnly) {
  const std::vector<Question> qs = {question("q1", "2026-03-01T10:00:00Z")};
  const Questions q = loaded(qs);
  Bell b = bell_with({ann("a", "2026-03-01T08:00:00Z")});
  const uint16_t R = 20, C = 100;
  EXPECT_FALSE(hit(b, q, R, C, 5, 80, kNow)) << "closed: only the button is the bell's";
  const auto [bx, bto] = button_range(b, q, C);
  auto button = hit(b, q, R, C, 0, bx, kNow);
  ASSERT_TRUE(button);
  apply_hit(b, q, *button, C, kNow);
  EXPECT_TRUE(b.open);
  EXPECT_FALSE(hit(b, q, R, C, 5, 51, kNow)) << "left of the panel";
  // The tabs start at column 56 of 100. "All 2" ends at 61 and Questions covers 62 to 73, so
  // column 66 falls inside it.
  const auto tab = hit(b, q, R, C, 0, static_cast<uint16_t>(C - 44 + 10), kNow);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->kind, Hit::Kind::Tab);
  EXPECT_EQ(tab->tab, Tab::Questions);
  b.selection = 1;
  apply_hit(b, q, *tab, C, kNow);
  EXPECT_EQ(b.tab, Tab::Questions);
  EXPECT_EQ(b.selection, 0u);
  b.tab = Tab::All;
  EXPECT_EQ(hit(b, q, R, C, R - 1, 70, kNow)->kind, Hit::Kind::Inert) << "the hint row";
  EXPECT_EQ(hit(b, q, R, C, 3, C - 48, kNow)->kind, Hit::Kind::Inert) << "the border";
  // The tabs take screen row 0, so the list's first row is at screen row 1. Pressing a question
  // opens it, while pressing an announcement just moves the selection.
  const auto first = hit(b, q, R, C, 1, 70, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(apply_hit(b, q, *first, C, kNow), (Outcome{Outcome::Kind::OpenDetail, "q1"}));
  const auto second = hit(b, q, R, C, 2, 70, kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(apply_hit(b, q, *second, C, kNow), Outcome{});
  EXPECT_EQ(b.selection, 1u);
  EXPECT_FALSE(hit(b, q, R, C, 3, 70, kNow)) << "below the last row";
  const uint64_t gen = b.generation;
  // The button answers at the same place while the panel is open, so a second press closes it and
  // moves the generation on.
  apply_hit(b, q, *hit(b, q, R, C, 0, bx, kNow), C, kNow);
  EXPECT_FALSE(b.open);
  EXPECT_EQ(b.generation, gen + 1);
}

// The grid is filled with "x", so a cell that the drawing left alone can be told from one it
// painted blank.
proto::Frame bell_grid(uint16_t rows, uint16_t cols) {
  proto::Frame g;
  g.rows = rows;
  g.cols = cols;
  g.cells.assign(size_t(rows) * cols, proto::Cell{U'x', {}, {}, 0});
  return g;
}

TEST(BellPanel, OnANarrowScreenThePanelTakesItAllWithTabsFromColumnFour) {
  const std::vector<Question> qs = {question("q1", "2026-03-01T10:00:00Z")};
  Bell b = bell_with({ann("build \x1b]0;x\x07 done", "2026-03-01T08:00:00Z", {{"body", "short body"}})});
  open(b);
  proto::Frame g = bell_grid(12, 40);
  draw(b, loaded(qs), g, theme::from_name("").theme, kNow);
  // The border is in column 0 and the bell in column 2, which puts the first tab at 4. System
  // starts at 38, so just "Sy" fits within 40 columns.
  const auto spans = tab_spans(tab_counts(b, loaded(qs), kNow), 4);
  EXPECT_EQ(spans[0].from, 4);
  EXPECT_EQ(testing::grid_text(g, 0, 0, 40), "\u2502 \uf0f3 All 2 Questions 1 Announcements 1 Sy") << "clipped at the edge";
  // The row itself carries the question's id, and the drawing turns it into the title.
  EXPECT_EQ(testing::grid_text(g, 1, 0, 40), "\u2502 ? title of q1");
  EXPECT_EQ(testing::grid_text(g, 2, 0, 40), "\u2502 \u2022 ops: build  ]0;x  done") << "controls drawn blank";
  EXPECT_EQ(testing::grid_text(g, 3, 0, 40), "\u2502   short body");
  EXPECT_EQ(testing::grid_text(g, 4, 0, 40), "\u2502");
  EXPECT_EQ(testing::grid_text(g, 11, 0, 40), "\u2502 1-4/Tab tab \u00b7 j/k move \u00b7 Enter open \u00b7");
  EXPECT_NE(g.cells[40 + 2].bg, g.cells[2 * 40 + 2].bg) << "the selected row is highlighted";

  // On a wide screen the panel is 48 columns at the right edge; what is left of it stays.
  proto::Frame wide = bell_grid(12, 100);
  draw(b, loaded(qs), wide, theme::from_name("").theme, kNow);
  EXPECT_EQ(testing::grid_text(wide, 5, 0, 52), std::string(52, 'x'));
  EXPECT_EQ(testing::grid_text(wide, 0, 52, 100), "\u2502 \uf0f3 All 2 Questions 1 Announcements 1 System 0");
  EXPECT_EQ(tab_spans(tab_counts(b, loaded(qs), kNow), 56)[0].from, 56) << "the tabs start at width - 44";
  close(b);
  proto::Frame closed = bell_grid(12, 100);
  draw(b, loaded(qs), closed, theme::from_name("").theme, kNow);
  EXPECT_EQ(testing::grid_text(closed, 0, 0, 100), std::string(100, 'x'));
}

TEST(BellPanel, WideCharactersTakeTwoCellsAndOneCutByTheBorderIsBlanked) {
  Bell b = bell_with({ann("\u4e00\u4e01", "2026-03-01T08:00:00Z")}, Tab::Announcements);
  open(b);
  proto::Frame g = bell_grid(6, 60);
  // A wide character whose right half lies under the panel's border column.
  g.cells[2 * 60 + 11] = proto::Cell{U'\u4e02', {}, {}, 0};
  g.cells[2 * 60 + 12] = proto::Cell{U' ', {}, {}, proto::cell_flags::wide_spacer};
  draw(b, {}, g, theme::from_name("").theme, kNow);
  EXPECT_EQ(g.cells[2 * 60 + 11].c, U' ') << "its left half is blanked";
  EXPECT_EQ(g.cells[2 * 60 + 12].c, U'\u2502');
  EXPECT_EQ(testing::grid_text(g, 1, 12, 60), "\u2502 \u2022 ops: \u4e00\u4e01");
  // This is the first wide character's cell: screen row 1, the panel's left edge at 12, two
  // columns for the border and a blank, and seven for the bullet and the sender.
  const size_t at = 60 + 12 + 2 + 7;
  EXPECT_EQ(g.cells[at].c, U'\u4e00');
  EXPECT_TRUE(g.cells[at + 1].flags & proto::cell_flags::wide_spacer);
  EXPECT_EQ(g.cells[at + 2].c, U'\u4e01');
}

TEST(BellPanel, ALongListScrollsToKeepTheSelectionOnTheLastLine) {
  std::vector<Json> list;
  // The summaries differ in length and not by a number. Digits would give many of them the same
  // subject and leave too few rows to scroll.
  for (int i = 0; i < 30; ++i) list.push_back(ann("n" + std::string(i + 1, 'x'), std::nullopt));
  Bell b = bell_with(list, Tab::Announcements);
  open(b);
  b.selection = 20;
  proto::Frame g = bell_grid(10, 40);
  draw(b, {}, g, theme::from_name("").theme, kNow);
  // Of ten screen rows the tabs take the first and the hint the last, which leaves eight for the
  // list. With row 20 on the lowest of them the top one shows row 13, whose summary has 14 x's.
  EXPECT_EQ(testing::grid_text(g, 8, 0, 40), "\u2502 \u2022 ops: n" + std::string(21, 'x')) << "row 20 on the last list line";
  EXPECT_EQ(testing::grid_text(g, 1, 0, 40), "\u2502 \u2022 ops: n" + std::string(14, 'x'));
  // A press has to use the same scroll offset as the drawing, so screen row 8 means list row 20
  // and not row 7.
  const auto clicked = hit(b, {}, 10, 40, 8, 10, kNow);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->row, 20u);
}

}  // namespace
}  // namespace jiv::client::bell
