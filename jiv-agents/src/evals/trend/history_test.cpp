// The history reader: lines, the variant filter, the last-K cut and the grouping.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {
namespace {

namespace fs = std::filesystem;

// The text is written as given, so a case controls its line ends and whether the last line is
// terminated.
std::string history_file(const std::string& name, const std::string& text) {
  const fs::path p = jiv::testing::tree() / name;
  jiv::testing::write_file(p, text);
  return p.string();
}

std::vector<std::string> ids_read(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.task_id);
  return out;
}

// Of the eight lines, the blank one and "not json" yield no row. The array does yield one, with an
// empty task id, which is the "" in the expected lists.
TEST(ReadRows, LinesFiltersAndCut) {
  const std::string path = history_file("h.jsonl",
                                        "{\"task_id\":\"crlf\",\"pass\":true}\r\n"
                                        "\n"
                                        "   {\"task_id\":\"padded\",\"pass\":\"true\",\"variant\":\"baseline\"}  \t\n"
                                        "not json\n"
                                        "[1,2]\n"
                                        "{\"task_id\":\"v2\",\"variant\":\"v2\"}\n"
                                        "{\"task_id\":\"odd\",\"variant\":7}\n"
                                        "{\"task_id\":\"last\",\"tier\":\"regression\"}");
  // For "last two" the baseline filter first leaves five rows, and the cut then keeps "odd" and
  // "last". A cut of 0 drops everything, unlike an absent cut.
  struct Case {
    const char* name;
    std::optional<std::string> variant;
    std::optional<std::uint64_t> last_k;
    std::vector<std::string> ids;
  } cases[] = {
      {"every variant", std::nullopt, std::nullopt, {"crlf", "padded", "", "v2", "odd", "last"}},
      {"baseline keeps lines without a variant",
       std::string("baseline"),
       std::nullopt,
       {"crlf", "padded", "", "odd", "last"}},
      {"one variant", std::string("v2"), std::nullopt, {"v2"}},
      {"last two", std::string("baseline"), 2, {"odd", "last"}},
      {"more than there are", std::nullopt, 99, {"crlf", "padded", "", "v2", "odd", "last"}},
      {"none", std::nullopt, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_read(read_rows(path, c.variant, c.last_k)), c.ids) << c.name;

  // Indexes follow the unfiltered order: crlf, padded, the array, v2, odd, last.
  const auto rows = read_rows(path, std::nullopt, std::nullopt);
  EXPECT_TRUE(rows[0].pass);
  EXPECT_FALSE(rows[1].pass) << "the text \"true\" is not a pass";
  EXPECT_EQ(rows[2].tier, "unknown") << "an array line reads as defaults";
  EXPECT_EQ(rows[5].tier, "regression");
  EXPECT_FALSE(rows[4].variant) << "a variant that is not text is none";
}

// The four paths are an empty one, an absent file, a directory, and a file whose lone 0xE9 byte is
// not valid UTF-8.
TEST(ReadRows, AnUnreadableHistoryHasNoRows) {
  const fs::path dir = jiv::testing::tree() / "a-directory";
  fs::create_directories(dir);
  for (const std::string& path : {std::string(""), (jiv::testing::tree() / "absent.jsonl").string(), dir.string(),
                                  history_file("latin1.jsonl", "{\"task_id\":\"caf\xe9\"}\n")})
    EXPECT_TRUE(read_rows(path, std::nullopt, std::nullopt).empty()) << path;
}

// The limits are whole years. A 64-bit nanosecond count from 1970 ends during 11 April 2262, so
// the first rejected late stamp is just past it. The 2261 stamp at -05:00 falls in 2262 in UTC and
// still fits. A stamp without an offset is refused because it names no definite instant.
TEST(InstantOf, StampsAnInstantCanHold) {
  struct Case {
    const char* text;
    bool read;
  } cases[] = {{"2025-06-15T12:00:00Z", true},
               {"2025-06-15T12:00:00.5+02:00", true},
               {"1678-01-01T00:00:00Z", true},
               {"2261-12-31T23:59:59-05:00", true},
               {"1677-12-31T23:59:59Z", false},
               {"2262-04-12T00:00:00Z", false},
               {"9999-12-31T23:59:59Z", false},
               {"0001-01-01T00:00:00Z", false},
               {"2025-06-15T12:00:00", false},
               {"soon", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(instant_of(c.text).has_value(), c.read) << c.text;
  // The offset is applied: 14:00 at +02:00 is 12:00 UTC.
  EXPECT_EQ(instant_of("2025-06-15T14:00:00+02:00"), instant_of("2025-06-15T12:00:00Z"));
  // An unusable stamp costs the row only its ts, not the row itself.
  EXPECT_FALSE(row_of(Json{{"ts", "9999-12-31T00:00:00Z"}}).ts);
}

// Byte order puts the empty id first and upper-case "B" before lower-case "a".
TEST(GroupByTask, TasksInByteOrderRowsInTheOrderGiven) {
  std::vector<Row> rows;
  for (const char* id : {"b", "B", "a", "b", ""}) rows.push_back(row_of(Json{{"task_id", id}}));
  // Marks the later of the two "b" rows, so the order inside the group can be checked below.
  rows[3].tier = "second";
  const auto groups = group_by_task(refs_of(rows));
  std::vector<std::string> keys;
  for (const auto& [k, _] : groups) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "b"}));
  ASSERT_EQ(groups.at("b").size(), 2u);
  // Comparing addresses shows that the group points into `rows` rather than at copies.
  EXPECT_EQ(groups.at("b")[0], &rows[0]);
  EXPECT_EQ(groups.at("b")[1]->tier, "second");
}

}  // namespace
}  // namespace jiv::evals_trend
