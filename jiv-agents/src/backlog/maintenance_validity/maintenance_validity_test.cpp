/*
 * Checks the text writers and the row predicates on small literal JSON values, with no store,
 * process or model behind them. The writers are compared both with fixed strings and with the
 * backlog renderer's output, so the two must stay in step. The predicates get a fixed current time
 * and are tried at the boundaries of a day and on members of the wrong type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/maintenance_validity/predicates.h"
#include "backlog/maintenance_validity/sweep.h"
#include "backlog/maintenance_validity/writers.h"
#include "backlog/render/render.h"

namespace jiv::backlog::validity {
namespace {

using json_text::Json;

std::string compact(const Json& v, bool sort, bool ascii) {
  std::string out;
  write_compact(v, sort, ascii, out);
  return out;
}

TEST(ValidityWriters, FlagsCombine) {
  Json obj = Json::object();
  obj["b"] = 1;
  obj["a"] = "\xc3\xa9";
  EXPECT_EQ(compact(obj, false, true), R"({"b": 1, "a": "\u00e9"})");
  EXPECT_EQ(compact(obj, true, false), "{\"a\": \"\xc3\xa9\", \"b\": 1}");
  const Json doc = Json::parse(R"({"z":[2.0,1e-6,{"y":null,"x":true}],"k\u00e9":"a\tb\u007f/"})");
  EXPECT_EQ(compact(doc, false, true), render::py_json_compact(doc));
  EXPECT_EQ(compact(doc, true, true), render::py_json_compact_sorted(doc));
  // Sorting reaches the nested object too, so x moves ahead of y, while the array keeps its order.
  // The slash and the 0x7f byte are written as they are.
  EXPECT_EQ(compact(doc, true, false), "{\"k\xc3\xa9\": \"a\\tb\x7f/\", \"z\": [2.0, 1e-6, {\"x\": true, \"y\": null}]}");

  std::string s;
  // The length of 8 is four single-byte characters plus the four bytes of the emoji. Control
  // characters, quotes and backslashes are escaped even when ASCII output is off.
  write_py_string(std::string("\x01\b\"\\\xf0\x9f\x98\x80", 8), false, s);
  EXPECT_EQ(s, "\"\\u0001\\b\\\"\\\\\xf0\x9f\x98\x80\"");
}

TEST(ValidityWriters, PyStrAndTitles) {
  // A null pointer, an empty optional and a JSON null all print as None, so a caller need not tell
  // a missing member from a null one.
  EXPECT_EQ(py_str(nullptr), "None");
  EXPECT_EQ(py_str(std::optional<Json>()), "None");
  EXPECT_EQ(py_str(std::optional<Json>(Json())), "None");
  const Json thirty = "30", yes = true;
  EXPECT_EQ(py_str(&thirty), "30");
  EXPECT_EQ(py_str(&yes), "True");

  struct Case {
    const char* json;
    const char* normal;
  };
  // Null, false and 0 count as no title, yet 42 is turned into text. Letters outside ASCII are
  // dropped, which is why the accented capital disappears and "cole v2" remains.
  const std::vector<Case> cases = {
      {R"("Fix: Flaky-Test Runner!")", "fix flaky test runner"},
      {R"("fix flaky test runner")", "fix flaky test runner"},
      {R"("!!!")", ""},
      {"null", ""},
      {"false", ""},
      {"0", ""},
      {"42", "42"},
      {R"("\u00c9cole  v2")", "cole v2"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(normalize_title(&v), c.normal) << c.json;
  }
  EXPECT_EQ(normalize_title(nullptr), "");
}

TEST(ValidityPredicates, IdAndAgeEntries) {
  const std::int64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  // A numeric id gives no entry at all, even though the date beside it is readable.
  const Json numeric = Json::parse(R"({"id":7,"created_at":"2025-12-01T00:00:00Z"})");
  EXPECT_FALSE(rollup_id_entry(numeric));
  EXPECT_FALSE(stale_age_entry(numeric, now));

  const Json row = Json::parse(R"({"id":"a","status":"done"})");
  auto entry = rollup_id_entry(row);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "a");
  EXPECT_EQ(entry->second, row);

  struct Case {
    const char* row;
    std::int64_t age;
  };
  // One millisecond short of 30 days gives 29, because the division rounds down. For the same
  // reason a stamp one millisecond ahead of now gives -1, the value also used for an unknown age,
  // and one two days ahead gives -2.
  const std::vector<Case> cases = {
      {R"({"id":"a"})", -1},
      {R"({"id":"a","created_at":"not a time"})", -1},
      {R"({"id":"a","created_at":5})", -1},
      {R"({"id":"a","created_at":"2025-12-02T00:00:00Z"})", 30},
      {R"({"id":"a","created_at":"2025-12-02T00:00:00.001Z"})", 29},
      {R"({"id":"a","created_at":"2026-01-01T00:00:00.001Z"})", -1},
      {R"({"id":"a","created_at":"2026-01-03T00:00:00Z"})", -2},
  };
  for (const auto& c : cases) {
    auto age = stale_age_entry(Json::parse(c.row), now);
    ASSERT_TRUE(age) << c.row;
    EXPECT_EQ(age->second, c.age) << c.row;
  }
}

TEST(ValidityPredicates, RelatedPeerSplit) {
  const std::vector<Json> rows = {
      Json::parse(R"({"id":"a","related":["x","s1"]})"), Json::parse(R"({"id":"b","related":"s1"})"),
      Json::parse(R"({"id":"c"})"),                       Json::parse(R"({"id":"d","related":[1,null,"s2"]})"),
      Json::parse(R"({"id":"e","related":["x"]})"),
  };
  // The indices go in descending, and both halves keep that order. Row 1 holds "s1" as a bare
  // string and not in an array, so it lands in `other`; row 3 matches despite the number and the
  // null before "s2".
  auto split = related_peer_split({4, 3, 2, 1, 0}, rows, {"s1", "s2"});
  EXPECT_EQ(split.related, (std::vector<std::size_t>{3, 0}));
  EXPECT_EQ(split.other, (std::vector<std::size_t>{4, 2, 1}));
  auto none = related_peer_split({0, 3, 1}, rows, {});
  EXPECT_TRUE(none.related.empty());
  EXPECT_EQ(none.other, (std::vector<std::size_t>{0, 3, 1}));
}

}  // namespace
}  // namespace jiv::backlog::validity
