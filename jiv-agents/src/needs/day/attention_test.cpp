/*
 * Tests the day report's pure functions on small JSON values built in place. The first group
 * covers how questions are listed, remembered and selected, and how the leading one is cut; the
 * second covers the check-in summary. Much of the input is deliberately out of order or malformed,
 * so that a result which merely copied the input order would fail.
 */
#include "needs/day/attention.h"

#include <gtest/gtest.h>

namespace jiv::day {
namespace {

using Ids = std::vector<std::string>;

Json question(const std::string& id, const std::string& ts, const std::string& text = "ask") {
  return Json{{"id", id}, {"question", text}, {"ts", ts}, {"node", nullptr}};
}

Json boundary(const std::string& ts, Ids featured_ids) {
  return Json{{"ts", ts}, {"type", "day_boundary"}, {"data", {{"featured", featured_ids}}}};
}

// Both texts must be valid instants, because the parsed results are dereferenced directly.
Window window_of(const char* from, const char* to) { return Window{*parse_instant(from), *parse_instant(to)}; }

// Reduces the item pointers to their ids. It expects text ids, which holds for whatever attention
// returns.
Ids ids(const std::vector<const Json*>& list) {
  Ids out;
  for (const Json* item : list) out.push_back((*item)["id"]);
  return out;
}

TEST(DayAttention, ListsSortByTextTimesThenIdAndSkipItemsWithoutATextId) {
  const std::vector<Json> items{question("b", "2026-01-02T00:00:00Z"),
                                question("a", "2026-01-02T00:00:00Z"),
                                question("c", "2026-01-01T00:00:00Z"),
                                Json{{"id", 7}, {"ts", "0"}},
                                question("f2", "2025-01-01T00:00:00Z"),
                                question("f1", "2025-01-01T00:00:00Z"),
                                Json{{"id", "nots"}}};
  // Compared as text, not as instants: f2's stamp is the later instant but the smaller text.
  const FeaturedHistory history{{"f1", "2026-01-01T01:00:00Z"}, {"f2", "2026-01-01T00:30:00-05:00"}};
  const AttentionLists lists = attention(items, history);
  // The item without a ts sorts first, under empty text. c follows with the earliest day, and a
  // comes before b because their times are equal.
  EXPECT_EQ(ids(lists.never_featured), (Ids{"nots", "c", "a", "b"}));
  // Both items have the same ts of their own, so this order can only come from the history.
  EXPECT_EQ(ids(lists.featured_before), (Ids{"f2", "f1"}));
}

TEST(DayAttention, HistoryKeepsTheGreatestTextTsOfTheRowsThatFeaturedAnId) {
  // The greatest stamp for q1 is in the middle row, so keeping either the first or the last one
  // seen would fail. The last row has no ts, which gives q3 empty text, and its numeric entry is
  // ignored.
  const std::vector<Json> rows{boundary("2026-01-03T00:00:00Z", {"q1"}), boundary("2026-01-05T00:00:00Z", {"q1", "q2"}),
                               boundary("2026-01-04T00:00:00Z", {"q1"}),
                               Json{{"type", "day_boundary"}, {"data", {{"featured", Json::array({"q3", 4})}}}}};
  EXPECT_EQ(featured_history(rows),
            (FeaturedHistory{{"q1", "2026-01-05T00:00:00Z"}, {"q2", "2026-01-05T00:00:00Z"}, {"q3", ""}}));
}

TEST(DayAttention, TheFeaturedSelection) {
  // List order and time order disagree on purpose: by ts, q5 comes first, then q6, then q4.
  const std::vector<Json> six{question("q1", "2026-01-06"), question("q2", "2026-01-05"), question("q3", "2026-01-04"),
                              question("q4", "2026-01-03"), question("q5", "2026-01-01"), question("q6", "2026-01-02")};
  struct Case {
    const char* what;
    std::vector<Json> items;
    FeaturedHistory history;
    Ids want;
  };
  // After q1, q2 and q3 two places are left. With no history they go to q5 and q6, the oldest;
  // with all featured, to q6 and q5, whose history stamps are lowest. When only q5 and q6 have
  // been featured, q4 goes ahead of them. In the last case the item without an id takes one of the
  // first three places, so c arrives through the sorted list.
  const std::vector<Case> cases{
      {"none featured: the first three, then the oldest others", six, {}, {"q1", "q2", "q3", "q5", "q6"}},
      {"all featured: those featured longest ago next",
       six,
       {{"q1", "9"}, {"q2", "9"}, {"q3", "9"}, {"q4", "3"}, {"q5", "2"}, {"q6", "1"}},
       {"q1", "q2", "q3", "q6", "q5"}},
      {"never featured before featured", six, {{"q5", "1"}, {"q6", "2"}}, {"q1", "q2", "q3", "q4", "q5"}},
      {"fewer than three", {question("a", "2"), question("b", "1")}, {}, {"a", "b"}},
      {"an item without a text id among the first three is skipped",
       {Json{{"id", nullptr}}, question("a", "5"), question("b", "4"), question("c", "3")},
       {},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(featured(c.items, c.history), c.want) << c.what;
}

TEST(DayAttention, TheFirstAskIsCutAtEightyCharactersNotBytes) {
  std::string wide;
  // 200 characters make 600 bytes, so the expected cut after 80 characters falls at byte 240.
  for (int i = 0; i < 200; ++i) wide += "\xe2\x82\xac";  // three bytes each
  const std::vector<Json> items{question("a", "1", "short"), question("w", "2", wide),
                                question("x", "3", std::string(81, 'x')), Json{{"id", "n"}, {"question", 5}}};
  EXPECT_EQ(first_ask(items, {"a"}), "short");
  // Only the first featured id counts; the second is not consulted.
  EXPECT_EQ(first_ask(items, {"w", "a"}), wide.substr(0, 240));
  EXPECT_EQ(first_ask(items, {"x"}), std::string(80, 'x'));
  // A question that is not text, an id that matches no item and an empty selection all give empty
  // text.
  EXPECT_EQ(first_ask(items, {"n"}), "");
  EXPECT_EQ(first_ask(items, {"gone"}), "");
  EXPECT_EQ(first_ask(items, {}), "");
}

TEST(DayCheckins, CountedPerScopeInTheWindowWithTheLatestChange) {
  // For web the later event is listed first, so the latest change must come from the time and not
  // from the position. The two api events are the same instant, 11:00 at +01:00 being 10:00 UTC,
  // and there the one listed later wins. The event at 12:00 falls on the excluded end, the one at
  // 05:59:59 is a second too early, and the two without a usable ts are left out.
  const Json scan{{"events",
                   {Json{{"ts", "2026-01-01T10:00:00Z"}, {"data", {{"scope", "web"}, {"change", "late"}}}},
                    Json{{"ts", "2026-01-01T09:00:00Z"}, {"data", {{"scope", "web"}, {"change", "early"}}}},
                    Json{{"ts", "2026-01-01T11:00:00+01:00"}, {"data", {{"scope", "api"}, {"change", "one"}}}},
                    Json{{"ts", "2026-01-01T10:00:00Z"}, {"data", {{"scope", "api"}, {"change", "two"}}}},
                    Json{{"ts", "2026-01-01T08:00:00Z"}, {"data", {{"change", "no scope"}}}},
                    Json{{"ts", "2026-01-01T12:00:00Z"}, {"data", {{"scope", "web"}, {"change", "at the end"}}}},
                    Json{{"ts", "2026-01-01T05:59:59Z"}, {"data", {{"scope", "web"}, {"change", "before"}}}},
                    Json{{"ts", "nonsense"}, {"data", {{"scope", "web"}}}}, Json{{"data", {{"scope", "x"}}}}}},
                  {"rejected", 3}};
  const Json got = checkin_summary(scan, "read", window_of("2026-01-01T06:00:00Z", "2026-01-01T12:00:00Z"));
  const Json want{{"state", "read"},
                  {"rejected", 3},
                  {"scopes",
                   {Json{{"scope", ""}, {"count", 1}, {"latest_change", "no scope"}},
                    Json{{"scope", "api"}, {"count", 2}, {"latest_change", "two"}},
                    Json{{"scope", "web"}, {"count", 2}, {"latest_change", "late"}}}}};
  // Comparing the printed text also checks the order of the keys and of the scopes.
  EXPECT_EQ(got.dump(), want.dump());
}

TEST(DayCheckins, AnAbsentScanOrABadRejectedCount) {
  const Window w = window_of("2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z");
  EXPECT_EQ(checkin_summary(std::nullopt, "missing", w).dump(), R"({"state":"missing","rejected":0,"scopes":[]})");
  // Events that are not an array count as none, and -2 is replaced by 0. The state is passed
  // through as given.
  EXPECT_EQ(checkin_summary(Json{{"events", "x"}, {"rejected", -2}}, "read", w).dump(),
            R"({"state":"read","rejected":0,"scopes":[]})");
}

}  // namespace
}  // namespace jiv::day
