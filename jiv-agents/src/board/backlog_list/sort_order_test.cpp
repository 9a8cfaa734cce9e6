/*
 * Checks how hits order by value, board order and direction, and how a query's sort text becomes a
 * sort request. The ordering tests run small hit lists through `order_hits` by way of one helper
 * and compare the resulting names, with direct `sorts_before` calls for ties. The last test goes
 * through the real query parser, so the parser's sort text and `sort_request` are held to the same
 * form.
 */
#include "board/backlog_list/sort_order.h"

#include <gtest/gtest.h>

#include "board/search_query/search_query.h"

namespace jiv::backlog_list {
namespace {

struct Hit {
  std::string name;
  SortValue value;
  uint64_t order = 0;
};

// Takes the hits by value, so one list can be sorted in both directions from the same starting
// order. The value callback ignores its field, so the requested field has no effect here.
std::vector<std::string> ordered(std::vector<Hit> hits, bool descending) {
  order_hits(
      hits, SortRequest{SortField::Priority, descending}, [](const Hit& h, SortField) { return h.value; },
      [](const Hit& h) { return h.order; });
  std::vector<std::string> names;
  for (const auto& h : hits) names.push_back(h.name);
  return names;
}

using Names = std::vector<std::string>;
using Text = std::optional<std::string>;

TEST(SortOrder, NumbersWithTheUnreadableLast) {
  std::vector<Hit> hits = {{"none", kUnreadableRank, 0}, {"p1", uint64_t{1}, 1}, {"p0", uint64_t{0}, 2},
                           {"p1b", uint64_t{1}, 0}};
  // Equal values keep the board order, lower first, in both directions.
  EXPECT_EQ(ordered(hits, false), (Names{"p0", "p1b", "p1", "none"}));
  // Only the values turn round: "p1b" (order 0) still comes before "p1" (order 1).
  EXPECT_EQ(ordered(hits, true), (Names{"none", "p1b", "p1", "p0"}));
}

TEST(SortOrder, TextsAbsentFirstAndByBytes) {
  std::vector<Hit> hits = {{"claimed", Text("claimed"), 0}, {"missing", Text(), 3}, {"lower", Text("blocked"), 1},
                           {"upper", Text("Blocked"), 2},   {"prefix", Text("block"), 4}, {"accent", Text("\xc3\xa9"), 5}};
  // 'B' (0x42) is below 'b' (0x62), "block" is a prefix of "blocked", and the accent's first byte
  // 0xc3 is above ASCII.
  EXPECT_EQ(ordered(hits, false), (Names{"missing", "upper", "prefix", "lower", "claimed", "accent"}));
  EXPECT_EQ(ordered(hits, true), (Names{"accent", "claimed", "lower", "prefix", "upper", "missing"}));
}

TEST(SortOrder, MixedAndEqualValuesFallToTheBoardOrder) {
  std::vector<Hit> hits = {{"c", Text("z"), 2}, {"a", uint64_t{9}, 0}, {"b", Text(), 1}, {"d", Text(), 1}};
  // A number and a text are equal; "b" and "d" tie on both keys and keep their gathered order.
  for (bool desc : {false, true}) {
    auto got = ordered(hits, desc);
    // "a" is a number among texts and holds the lowest board order, 0, so it leads either way.
    EXPECT_EQ(got.front(), "a") << desc;
  }
  // A full tie must be false both ways, since `std::stable_sort` needs a strict comparison.
  EXPECT_FALSE(sorts_before(Text(), 1, Text(), 1, false));
  EXPECT_FALSE(sorts_before(Text(), 1, Text(), 1, true));
  EXPECT_TRUE(sorts_before(uint64_t{5}, 0, Text("a"), 1, true));
}

TEST(SortOrder, TheQuerysSortRequest) {
  struct Case {
    std::string query;
    std::optional<SortRequest> want;
  };
  const std::vector<Case> cases = {
      {"sort:created", SortRequest{SortField::CreatedAt, false}},
      {"sort:priority-desc", SortRequest{SortField::Priority, true}},
      {"sort:votes", SortRequest{SortField::Encounters, false}},
      {"-sort:lead-desc", SortRequest{SortField::Lead, true}},
  };
  for (const auto& c : cases) {
    auto parsed = search_query::parse(c.query, false, 0);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(parsed && parsed->sort) << c.query;
    EXPECT_EQ(sort_request(*parsed->sort), c.want) << c.query;
  }
  EXPECT_EQ(sort_request(""), std::nullopt);
  EXPECT_EQ(sort_request("-"), std::nullopt);
  EXPECT_EQ(sort_request("created"), std::nullopt);  // a sort word, not a field name
  // Every field the parser's sort table can produce must be known to `sort_field`.
  for (const auto& s : search_query::kSorts) EXPECT_TRUE(sort_field(s.field)) << s.field;
}

}  // namespace
}  // namespace jiv::backlog_list
