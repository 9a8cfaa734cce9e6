// The macro report's orderings, each over a table of cases.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/time_text/time_text.h"
#include "evals/evals_macro/orderings.h"

namespace jiv::evals_macro {
namespace {

Json oj(const char* text) { return Json::parse(text); }

// A row dated by a stamp of any offset (the year 1 in UTC only).
Row dated_row(const char* name, const char* ts) {
  Row r;
  // A null stamp leaves the time empty, which makes the row undated.
  if (ts != nullptr) {
    r.time = row_time(Json(ts));
    // A stamp that row_time gives no value for goes through the general RFC 3339 parser, floored
    // to microseconds. That result is dereferenced directly, so the tables may hold only stamps
    // that one of the two can read.
    if (!r.time) r.time = std::chrono::floor<std::chrono::microseconds>(*time_text::parse_rfc3339(ts));
  }
  r.data = Json{{"name", name}};
  return r;
}

// Works only on rows from dated_row, since at() throws when the data has no "name".
std::vector<std::string> names_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.data.at("name").get<std::string>());
  return out;
}

// Session names run s0, s1 and so on, so two accumulators of equal size hold equal sets; the
// leaderboard looks only at the size.
EntryAcc acc(std::size_t sessions, std::uint64_t count) {
  EntryAcc a;
  for (std::size_t i = 0; i < sessions; ++i) a.sessions.insert("s" + std::to_string(i));
  a.count = count;
  return a;
}

// 11:00 at +02:00 is 09:00Z, the same instant as "a", so "b" follows it only because the sort is
// stable. In the last case 10:00 at +01:00 is also 09:00Z and comes before 09:30Z, although its
// text is the greater one.
TEST(MacroOrderings, RowsByTimestampWithUndatedLast) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> rows;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"ten", "2025-01-01T10:00:00Z"}, {"none", nullptr}, {"nine", "2025-01-01T09:00:00Z"}}, {"nine", "ten", "none"}},
      // undated rows keep their order, and equal stamps theirs
      {{{"u1", nullptr}, {"a", "2025-01-01T09:00:00Z"}, {"u2", nullptr}, {"b", "2025-01-01T11:00:00+02:00"}},
       {"a", "b", "u1", "u2"}},
      // instants compare, not texts
      {{{"late", "2025-01-01T09:30:00Z"}, {"early", "2025-01-01T10:00:00+01:00"}}, {"early", "late"}},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows;
    for (const auto& [name, ts] : c.rows) rows.push_back(dated_row(name, ts));
    EXPECT_EQ(names_of(ordered(rows)), c.expected);
  }
}

// The entries of each case tie on the keys before the named one. In the first three cases the
// label order would give the opposite result, so a skipped or swapped key shows up. In the last,
// "B" precedes "a" because its byte value is lower.
TEST(MacroOrderings, LeaderboardSortKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, EntryAcc>> entries;  // in first-insertion order
    std::vector<std::string> expected;
  } cases[] = {
      {"sessions first", {{"a", acc(1, 50)}, {"b", acc(2, 1)}}, {"b", "a"}},
      {"then count", {{"five", acc(3, 5)}, {"nine", acc(3, 9)}}, {"nine", "five"}},
      {"then termination labels", {{"aaa", acc(1, 1)}, {"termination:x", acc(1, 1)}}, {"termination:x", "aaa"}},
      {"then bytes, a prefix first", {{"ab", acc(1, 1)}, {"a", acc(1, 1)}, {"B", acc(1, 1)}}, {"B", "a", "ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, EntryAcc> accs;
    std::vector<std::string> labels;
    for (const auto& [label, a] : c.entries) {
      accs[label] = a;
      labels.push_back(label);
    }
    // The map is passed as a copy, because build_leaderboard empties the one it receives and
    // `accs` is still needed for the comparison below.
    const Leaderboard board = build_leaderboard(accs, labels);
    EXPECT_EQ(label_list(board), c.expected);
    // each accumulator travels with its label
    for (const auto& [label, a] : board) {
      EXPECT_EQ(a.count, accs.at(label).count);
      EXPECT_EQ(a.sessions, accs.at(label).sessions);
    }
  }
  // With an empty map the first listed label already fails.
  EXPECT_THROW(build_leaderboard({}, {"missing"}), std::logic_error);
}

// Defaults decide several cases. The sessions 1.5 and -3 both read as 0, so those two tie and fall
// back to the pattern, "a" before "b", behind the one with a single session. The number 7 and the
// absent pattern tie as well, and keep their input order ahead of the texts.
TEST(MacroOrderings, SuspectsByLiftSessionsAndPattern) {
  struct Case {
    const char* name;
    const char* suspects;
    const char* expected;  // the patterns in order
  } cases[] = {
      {"lift descending", R"([{"pattern":"a","lift":1.5},{"pattern":"b","lift":2}])", R"(["b","a"])"},
      {"lifts of any number kind compare as floats",
       R"([{"pattern":"a","lift":2},{"pattern":"b","lift":2.5},{"pattern":"c","lift":-1},{"pattern":"d","lift":3}])",
       R"(["d","b","a","c"])"},
      {"a text lift is 0", R"([{"pattern":"a","lift":"9"},{"pattern":"b","lift":0.5}])", R"(["b","a"])"},
      {"equal lifts: sessions descending",
       R"([{"pattern":"a","lift":1,"sessions":4},{"pattern":"b","lift":1,"sessions":7}])", R"(["b","a"])"},
      {"sessions that are no count are 0",
       R"([{"pattern":"a","lift":1,"sessions":1.5},{"pattern":"b","lift":1,"sessions":-3},{"pattern":"c","lift":1,"sessions":1}])",
       R"(["c","a","b"])"},
      {"then pattern, a non-text pattern first",
       R"([{"pattern":"b","lift":1},{"pattern":"a","lift":1},{"pattern":7,"lift":1},{"lift":1}])",
       R"([7,null,"a","b"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json got = Json::array();
    // An absent pattern is collected as null, so it keeps its place in the expected list.
    for (const auto& s : suspects_for_pattern(oj(c.suspects).get<std::vector<Json>>()))
      got.push_back(s.value("pattern", Json()));
    EXPECT_EQ(got, oj(c.expected));
  }
}

// A pair's number is a position in its group, not a row index: {"g", 2} is row 2, "jan3", but
// {"h", 0} is row 3, "old", and {"h", 1} is row 4, "jan2b". The last two cases list the undated
// row before and after the one of year 1, and both orders survive, so neither ranks above the
// other.
TEST(MacroOrderings, DrilldownNewestFirstWithUndatedAsYearOne) {
  const std::vector<Row> rows = {dated_row("jan2", "2025-01-02T00:00:00Z"), dated_row("undated", nullptr),
                                 dated_row("jan3", "2025-01-03T00:00:00Z"), dated_row("old", "0001-01-01T00:00:00Z"),
                                 dated_row("jan2b", "2025-01-02T00:00:00Z")};
  const std::map<std::string, std::vector<std::size_t>> groups = {{"g", {0, 1, 2}}, {"h", {3, 4}}};
  struct Case {
    std::vector<std::pair<std::string, std::size_t>> pairs;
    std::vector<std::pair<std::string, std::size_t>> expected;
  } cases[] = {
      {{{"g", 0}, {"g", 1}, {"g", 2}}, {{"g", 2}, {"g", 0}, {"g", 1}}},
      // equal stamps keep their order: an undated row ties with one dated in the year 1
      {{{"h", 1}, {"g", 0}, {"g", 1}, {"h", 0}}, {{"h", 1}, {"g", 0}, {"g", 1}, {"h", 0}}},
      {{{"h", 0}, {"g", 1}}, {{"h", 0}, {"g", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(drilldown(c.pairs, groups, rows), c.expected);
  // Group "g" has three entries, so position 3 is the first one past its end.
  EXPECT_THROW(drilldown({{"g", 3}}, groups, rows), std::out_of_range);
}

// A null member and an absent one both show as "-", other values that are not text show as compact
// JSON, and a row that is no object has no members to show.
TEST(MacroOrderings, DisplayTextsAndRowLines) {
  struct Case {
    const char* row;
    const char* line;
  } cases[] = {
      {R"({"ts":"2025-01-01T00:00:00Z","type":"stall","label":"x y"})", "2025-01-01T00:00:00Z stall x y"},
      {R"({"ts":"2025-01-01T00:00:00Z","type":"stall"})", "2025-01-01T00:00:00Z stall -"},
      {R"({"ts":null,"type":7,"label":{"b":[1,"é"]}})", R"(- 7 {"b":[1,"é"]})"},
      {R"([1,2])", "- - -"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_line(oj(c.row)), c.line) << c.row;
  EXPECT_EQ(display_value(Json(true)), "true");
  EXPECT_EQ(display_value(Json(1.5)), "1.5");
  // Empty text stays empty; it is not replaced by the "-" used for a missing member.
  EXPECT_EQ(display_value(Json("")), "");
}

// Keys sort by their bytes, so "B" comes before "z", and "é", whose UTF-8 form starts above ASCII,
// comes after "e". Objects inside arrays are sorted too, while the array elements keep their
// order.
TEST(MacroOrderings, CanonicalJsonSortsKeysAtEveryDepth) {
  struct Case {
    const char* value;
    const char* canonical;
  } cases[] = {
      {R"({"b":1,"a":{"z":[{"y":1,"x":2}],"B":null}})", R"({"a":{"B":null,"z":[{"x":2,"y":1}]},"b":1})"},
      {R"(["q\"uote",1.5,true,{}])", R"(["q\"uote",1.5,true,{}])"},
      {R"({"é":1,"e":2,"a\nb":3})", "{\"a\\nb\":3,\"e\":2,\"é\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(oj(c.value)), c.canonical) << c.value;
  // Equal content gives equal text whatever order the keys were written in.
  EXPECT_EQ(canonical_json(oj(R"({"a":1,"b":2})")), canonical_json(oj(R"({"b":2,"a":1})")));
}

}  // namespace
}  // namespace jiv::evals_macro
