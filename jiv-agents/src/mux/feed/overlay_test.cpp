/*
 * Checks the feed panel's state without a terminal or a real fetch: ordering, landing pages, the
 * fetch timing, and moving by selection, press and wheel. Pages are made up with numbered cursors
 * such as L0 to L199, so an assertion on one cursor shows exactly which end of the window was kept
 * or dropped. Time is passed in as a value, so the poll interval is tested without waiting.
 */
#include "mux/feed/overlay.h"

#include <gtest/gtest.h>

using namespace jiv::client::feed_view;
using Indexes = std::vector<std::size_t>;

namespace {

FeedItem ev(std::string ts, std::string kind = "node_created", std::optional<std::string> owner = std::nullopt,
            std::string cursor = "") {
  FeedItem e;
  e.ts = std::move(ts);
  e.kind = std::move(kind);
  e.owner = std::move(owner);
  e.cursor = std::move(cursor);
  return e;
}

// `n` events with cursors prefix0..prefix(n-1), oldest first.
std::vector<FeedItem> page_of(std::size_t n, const std::string& prefix) {
  std::vector<FeedItem> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(ev("2027-01-01T00:00:00Z", "k", std::nullopt, prefix + std::to_string(i)));
  return out;
}

// Renders slots as readable text: an event as its cursor, a header as "# " and its label.
std::vector<std::string> labels(const std::vector<FeedItem>& items, const std::vector<Slot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.item() ? items[s.index()].cursor : "# " + *s.header);
  return out;
}

TEST(FeedOrder, NewestFirstIsStableWithUnreadableStampsLast) {
  const std::vector<FeedItem> items = {ev("yesterday"), ev("2024-05-01T10:00:00Z"), ev("2024-05-01T12:00:00+02:00"),
                                       ev("soon"), ev("2024-05-01T09:00:00Z")};
  // Items 1 and 2 are the same instant in different offsets and keep their order; the two
  // unreadable stamps follow the dated ones, also in their given order.
  EXPECT_EQ(newest_first(items, {0, 1, 2, 3, 4}), (Indexes{1, 2, 4, 0, 3}));
  // With no time on either side, the order of the passed indexes decides, not their size.
  EXPECT_EQ(newest_first(items, {3, 0}), (Indexes{3, 0}));
  EXPECT_EQ(time_key(items[1]), 1714557600000);
  EXPECT_EQ(time_key(items[0]), std::nullopt);
}

TEST(FeedOrder, GroupedSlotsPutTeamsFirstThenOwnersByNewestThenOther) {
  std::vector<FeedItem> items = {
      ev("2024-05-01T10:00:00Z", "node_created", "lead ann L1", "a-old"),
      ev("2024-05-01T11:00:00Z", "node_created", "epic E-1", "e-1"),
      ev("2024-05-01T11:00:00Z", "node_created", "lead ann L1", "a-new"),  // ties with E-1: first seen wins
      ev("2024-05-01T12:00:00Z", "team_granted", "lead bo L2", "team-1"),
      ev("2024-05-01T08:00:00Z", "session_reaped", std::nullopt, "reaped-bare"),
      ev("2024-05-01T13:00:00Z", "session_reaped", std::nullopt, "reaped-role"),
      ev("no time", "node_created", "keyless", "k-1"),
      ev("2024-05-01T09:00:00Z", "pr_created", std::nullopt, "o-1"),
  };
  // The role is what moves this event to the team group; the other reaped session has none and
  // ends under "other".
  items[5].role = "reviewer";
  // The granted event's owner "lead bo L2" gets no group of its own. Ann's newest event ties with
  // the epic at 11:00, and Ann comes first because her older event was seen first.
  EXPECT_EQ(labels(items, display_slots(items, false)),
            (std::vector<std::string>{"# team", "reaped-role", "team-1", "# lead ann L1", "a-new", "a-old",
                                      "# epic E-1", "e-1", "# keyless", "k-1", "# other", "o-1", "reaped-bare"}));
  // Plain window order reversed, so the event without a readable time keeps its place in the
  // middle.
  EXPECT_EQ(labels(items, display_slots(items, true)),
            (std::vector<std::string>{"o-1", "k-1", "reaped-role", "reaped-bare", "team-1", "a-new", "e-1", "a-old"}));
  EXPECT_EQ(first_item_slot(display_slots(items, false)), 1u);
  EXPECT_EQ(first_item_slot({}), 0u);
}

TEST(FeedWindowLand, LatestBeforeAfterAndPoll) {
  FeedWindow w;
  // The hint wins over the page's own first cursor, L0.
  w.land(PageReq::latest(), page_of(200, "L"), std::string("hint-0"));
  EXPECT_TRUE(w.at_head);
  EXPECT_FALSE(w.exhausted);
  EXPECT_EQ(w.newest_cursor, "L199");
  EXPECT_EQ(w.oldest_cursor, "hint-0");
  // Older pages go in front; past 600 the newest are dropped and the head is lost.
  EXPECT_EQ(w.land(PageReq::before("L0"), page_of(200, "B"), std::nullopt),
            (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(w.land(PageReq::before("B0"), page_of(200, "C"), std::nullopt),
            (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(w.at_head);
  // 600 + 150 events exceed the cap by 150, so L50 to L199 go and L49 becomes the last one. A page
  // of 150 is also short of 200, which marks the old end as exhausted.
  EXPECT_EQ(w.land(PageReq::before("C0"), page_of(150, "D"), std::nullopt),
            (std::pair<std::size_t, std::size_t>{150, 0}));
  EXPECT_EQ(w.items.size(), 600u);
  EXPECT_EQ(w.items.front().cursor, "D0");
  EXPECT_EQ(w.items.back().cursor, "L49");
  EXPECT_FALSE(w.at_head);
  EXPECT_TRUE(w.exhausted);
  EXPECT_EQ(w.oldest_cursor, "D0");
  // Away from the head a poll only counts.
  w.land(PageReq::poll(w.newest_cursor), page_of(3, "P"), std::nullopt);
  EXPECT_EQ(w.items.size(), 600u);
  EXPECT_EQ(w.unseen, 3u);
  EXPECT_EQ(w.newest_cursor, "P2");
  // A short newer page reaches the head; past 600 the oldest go.
  EXPECT_EQ(w.land(PageReq::after("L49"), page_of(10, "A"), std::nullopt),
            (std::pair<std::size_t, std::size_t>{0, 10}));
  EXPECT_TRUE(w.at_head);
  // The ten events D0 to D9 made room for A0 to A9.
  EXPECT_EQ(w.items.front().cursor, "D10");
  // At the head a poll appends.
  w.land(PageReq::poll("A9"), page_of(3, "Q"), std::nullopt);
  EXPECT_EQ(w.items.back().cursor, "Q2");
  // Still the count from the earlier poll: a poll at the head appends without counting.
  EXPECT_EQ(w.unseen, 3u);
}

TEST(FeedPanel, OpensInTheSavedOrderAndKeepsThePreviousSearch) {
  struct Case {
    std::optional<std::string> saved;
    bool recent;
  };
  // "Recent" with a capital is not the stored word and falls back to the grouped order.
  for (const Case& c : {Case{"recent", true}, Case{"grouped", false}, Case{"Recent", false}, Case{std::nullopt, false}})
    EXPECT_EQ(open_overlay(nullptr, 0, c.saved).recent, c.recent) << c.saved.value_or("none");
  FeedOverlay prev = open_overlay(nullptr, 0, std::nullopt);
  prev.window.items = {ev("2024-05-01T10:00:00Z", "k", "o")};
  prev.query = "kind:k";
  prev.filter = FeedFilter{};
  // The selection and the in-flight mark are set only to show that they are not carried over.
  prev.sel = 5;
  prev.in_flight = true;
  const FeedOverlay o = open_overlay(&prev, 7, std::nullopt);
  EXPECT_EQ(o.window.items.size(), 1u);
  EXPECT_EQ(o.query, "kind:k");
  EXPECT_TRUE(o.filter);
  EXPECT_FALSE(o.in_flight);
  EXPECT_EQ(o.generation, 7u);
  EXPECT_EQ(o.pending, PageReq::latest());
  EXPECT_EQ(o.sel, 1u) << "the first item slot, under its header";
}

TEST(FeedPanel, HeaderAndCells) {
  struct Case {
    bool focused, recent;
    std::size_t width;
    const char* want;
  };
  for (const Case& c :
       {Case{true, false, 40, " FEED FOCUSED \u00b7 order: grouped"}, Case{true, true, 20, " FOCUSED \u00b7 recent"},
        Case{true, true, 9, " FOCUSED"}, Case{true, true, 3, " feed"}, Case{false, false, 14, " activity feed"},
        Case{false, false, 13, " feed"}})
    EXPECT_EQ(header_line(c.focused, c.recent, c.width), c.want) << c.width;
  EXPECT_EQ(fit_cell("abc", 3), "abc");
  EXPECT_EQ(fit_cell("abcdef", 4), "abc\u2026");
  // Each "é" is two bytes but one column, so this fails if bytes are counted or a character is
  // split.
  EXPECT_EQ(fit_cell("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
  std::vector<Cell> cells;
  pad_cell(cells, "kind", 6, {1, 2});
  pad_cell(cells, "longer", 3, {3, 4});
  EXPECT_EQ(cells, (std::vector<Cell>{{"kind   ", {1, 2}}, {"longer ", {3, 4}}}));
}

// `start` only records the request; a fetch stays in flight until the test calls `apply_fold`
// itself. The overlay has generation 4, which results must match.
struct KickRig {
  FeedOverlay o = open_overlay(nullptr, 4, std::nullopt);
  Instant t0 = Instant{} + std::chrono::hours(1);
  std::vector<std::pair<std::uint64_t, PageReq>> started;
  StartFetch start = [this](std::uint64_t g, PageReq r, std::optional<FeedFilter>) { started.emplace_back(g, r); };
};

TEST(FeedPanel, TheKickFetchesAtOnceThenPollsEveryFifteenSeconds) {
  KickRig r;
  EXPECT_TRUE(maybe_kick(r.o, r.t0, r.start));
  EXPECT_FALSE(maybe_kick(r.o, r.t0, r.start)) << "one fetch at a time";
  apply_fold(r.o, 4, FeedPage{PageReq::latest(), page_of(2, "L")}, 20, r.t0);
  // The interval runs from the landing at `t0`: 14 seconds is too early, 15 is due.
  EXPECT_FALSE(maybe_kick(r.o, r.t0 + std::chrono::seconds(14), r.start));
  EXPECT_TRUE(maybe_kick(r.o, r.t0 + std::chrono::seconds(15), r.start));
  ASSERT_EQ(r.started.size(), 2u);
  EXPECT_EQ(r.started[0], (std::pair<std::uint64_t, PageReq>{4, PageReq::latest()}));
  // With nothing pending the request is a poll from the newest cursor landed, L1.
  EXPECT_EQ(r.started[1], (std::pair<std::uint64_t, PageReq>{4, PageReq::poll("L1")}));
  // A late page for another generation changes nothing.
  apply_fold(r.o, 3, FeedPage{PageReq::latest(), {}}, 20, r.t0);
  // The fetch started at 15 seconds is still running, and only a result for generation 4 may end
  // it.
  EXPECT_TRUE(r.o.in_flight);
  EXPECT_EQ(r.o.window.items.size(), 2u);
  // An error is kept over the window.
  apply_fold(r.o, 4, FeedError{FeedError::Kind::Timeout, {}}, 20, r.t0 + std::chrono::seconds(16));
  EXPECT_EQ(r.o.error->text(), "feed timed out after 10s");
  EXPECT_EQ(r.o.window.items.size(), 2u);
  // One second after the failed fetch the poll is not due, so only `force` lets this one start.
  r.o.force = true;
  EXPECT_TRUE(maybe_kick(r.o, r.t0 + std::chrono::seconds(17), r.start));
}

TEST(FeedPanel, ALandedPageKeepsTheSelectedEventAndClearsTheError) {
  KickRig r;
  r.o.recent = true;
  maybe_kick(r.o, r.t0, r.start);
  apply_fold(r.o, 4, FeedPage{PageReq::latest(), page_of(5, "L")}, 20, r.t0);
  // The window was empty before, so there was no event to hold on to and the first event slot is
  // taken.
  EXPECT_EQ(r.o.sel, 0u);  // L4, the newest
  r.o.sel = 2;             // L2
  r.o.error = FeedError{FeedError::Kind::Spawn, "x"};
  maybe_kick(r.o, r.t0 + std::chrono::seconds(20), r.start);
  apply_fold(r.o, 4, FeedPage{PageReq::poll("L4"), page_of(2, "N")}, 20, r.t0 + std::chrono::seconds(20));
  const auto slots = display_slots(r.o.window.items, true);
  // N0 and N1 land in front in recent order, moving L2 from slot 2 to slot 4; the selection must
  // follow the event, not the number.
  EXPECT_EQ(r.o.window.items[slots[r.o.sel].index()].cursor, "L2");
  EXPECT_FALSE(r.o.error);
}

TEST(FeedPanel, FollowingTheSelectionScrollsAndAsksForOlderPagesFiveTimesAtMost) {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  o.recent = true;
  o.window.items = page_of(30, "c");
  o.window.oldest_cursor = "c0";
  o.pending.reset();
  o.sel = 15;
  follow_selection(o, 12);  // 10 rows of slots
  // Slot 15 becomes the last of 10 visible rows: 15 + 1 - 10 = 6.
  EXPECT_EQ(o.scroll, 6u);
  EXPECT_FALSE(o.pending);
  o.sel = 2;
  follow_selection(o, 12);
  EXPECT_EQ(o.scroll, 2u);
  // Seven arrivals at the last slot, of which only the first five may ask.
  for (std::uint32_t i = 0; i < 7; ++i) {
    o.sel = 29;
    follow_selection(o, 12);
    if (o.pending) {
      EXPECT_EQ(*o.pending, PageReq::before("c0"));
      // Stands in for the request being sent; left in place, it would block the next one by
      // itself.
      o.pending.reset();
    }
  }
  EXPECT_EQ(o.older_pages, kOlderPagesMax);
  EXPECT_EQ(o.scroll, 20u);
  // The counter is reset so that only `exhausted` can be what stops the request.
  o.older_pages = 0;
  o.window.exhausted = true;
  follow_selection(o, 12);
  EXPECT_FALSE(o.pending) << "nothing older remains";
}

TEST(FeedPanel, ColumnMeasuresCountTheShownForms) {
  std::vector<FeedItem> items = {ev("t", "pr_created"), ev("t", "team_granted")};
  items[0].session_id = std::string(29, 'x') + "abcdefg";  // 36 characters: its last 7
  items[1].session_id = "short";
  items[1].harness = "claude";
  items[1].lead = "bo";
  const auto m = feed_panel_rows(items);
  // "pr_created" has 10 characters but counts 12, the length of "node_shipped"; "team_granted" has
  // 12 as well.
  EXPECT_EQ(m.kind, (Indexes{12, 12}));
  EXPECT_EQ(m.session, (Indexes{7, 5}));
  // One entry for two events: those without a harness are skipped, not measured as 0.
  EXPECT_EQ(m.harness, (Indexes{6}));
  EXPECT_TRUE(m.node.empty());
  EXPECT_EQ(m.lead, (Indexes{2}));
}

TEST(FeedPanel, AFirstPressSelectsAnEventAndASecondOpensIt) {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  o.window.items = {ev("2024-05-01T10:00:00Z", "k", "own", "a"), ev("2024-05-01T11:00:00Z", "k", "own", "b")};
  o.scroll = 0;
  o.sel = 1;  // slots: header "own", b (1), a (0)
  EXPECT_EQ(press_line(o, 2), std::nullopt) << "the group header";
  EXPECT_EQ(press_line(o, 4), std::nullopt);
  EXPECT_EQ(o.sel, 2u);
  // The result is the event's index in the window, 0 for "a", not its slot.
  EXPECT_EQ(press_line(o, 4), 0u);
  EXPECT_EQ(press_line(o, 9), std::nullopt);
  EXPECT_EQ(press_line(o, 1), std::nullopt);
  EXPECT_EQ(o.sel, 2u);
}

TEST(FeedPanel, TheWheelScrollsWithinTheList) {
  FeedOverlay o = open_overlay(nullptr, 0, std::nullopt);
  o.recent = true;
  o.window.items = page_of(12, "c");
  wheel(o, true, 12);  // 10 rows of slots: the scroll stops at 2
  EXPECT_EQ(o.scroll, 2u);
  wheel(o, true, 12);
  EXPECT_EQ(o.scroll, 2u);
  // From 2 a step of three would go below zero, so the scroll stops at 0.
  wheel(o, false, 12);
  EXPECT_EQ(o.scroll, 0u);
}

}  // namespace
