/*
 * Writes small journals into the test tree and checks what read_projection answers for "query" and
 * "status", both with a store built by import and from the plain files alone. A query answers an
 * array of rows. A status answers an array whose first element is the rows; over a store it also
 * carries the highest seq as a third element, which callers hand back as `after_seq`. Most checks
 * shrink the rows to a string of their `n` values, so order and filtering show in one comparison.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "doctor/event_cli/event_cli.h"
#include "journal/event_store/append.h"
#include "journal/event_store/import.h"

namespace jiv::event_cli {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;
using jiv::testing::write_file;

fs::path pj() { return tree() / "p" / "j.jsonl"; }

// The keys stand in the order ts, type, source, data because some tests compare a dumped row with
// this text byte for byte.
std::string pj_line(const std::string& type, int n, const std::string& ts = "2024-01-01T00:00:00Z") {
  return R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":"test","data":{"n":)" + std::to_string(n) + "}}";
}

// A store of three accepted rows (a, x, a) and one that is no JSON.
void three_rows() {
  write_file(pj(), pj_line("a", 1) + "\n" + pj_line("x", 2) + "\n" + pj_line("a", 3) + "\nnot json\n");
  ASSERT_TRUE(event_store::import_all(pj()));
}

// A row without `data`, such as the corrupt one, shows as "?", so "123?" means three accepted rows
// followed by a rejected one.
std::string ns(const Json& envelopes) {
  std::string out;
  for (const auto& e : envelopes) out += e.contains("data") ? std::to_string(e["data"]["n"].get<int>()) : "?";
  return out;
}

TEST(EventProjections, QueryFiltersAndItsLimitTable) {
  three_rows();
  // Filters of the wrong shape are ignored instead of refused: a limit of -1 or 2.5 still gives
  // all three rows, and the 1 in `["a",1]` is dropped while "a" goes on filtering. The one refusal
  // is a limit above 4294967295, the largest unsigned 32-bit value.
  struct Case {
    std::string query;
    std::string want;  // the rows' n in order, or the refusal
  } cases[] = {
      {R"({})", "123"},
      {R"([1,2])", "123"},
      {R"(7)", "123"},
      {R"({"limit":4294967295})", "123"},
      {R"({"limit":4294967296})", "limit too large"},
      {R"({"limit":0})", ""},
      {R"({"limit":2})", "12"},
      {R"({"limit":-1})", "123"},
      {R"({"limit":2.5})", "123"},
      {R"({"types":["a",1]})", "13"},
      {R"({"types":[]})", "123"},
      {R"({"types":"a"})", "123"},
      {R"({"include_rejected":true})", "123?"},
  };
  for (const auto& c : cases) {
    auto r = read_projection(pj(), "query", Json::parse(c.query));
    EXPECT_EQ(r ? ns(*r) : r.error(), c.want) << c.query;
  }
  auto rejected = read_projection(pj(), "query", Json::parse(R"({"include_rejected":true})"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)[3], Json::parse(R"({"_corrupt":"not json"})"));
  // Key order of a stored line is kept.
  EXPECT_EQ((*rejected)[0].dump(), pj_line("a", 1));
}

TEST(EventProjections, StatusReadsBehindItsCursorUpToTheHighestSeq) {
  three_rows();
  auto status = [](const std::string& q) { return read_projection(pj(), "status", Json::parse(q)); };
  auto all = status("{}");
  ASSERT_TRUE(all) << all.error();
  const std::int64_t top = (*all)[2].get<std::int64_t>();
  EXPECT_EQ(ns((*all)[0]), "123");
  EXPECT_EQ((*all)[1], 0);
  // The corrupt row has no `ts`: left out even when rejected rows are asked for.
  EXPECT_EQ(ns((*status(R"({"include_rejected":true})"))[0]), "123");
  // A cursor beyond the highest seq cannot belong to this store, so reading starts again from the
  // first row.
  EXPECT_EQ(ns((*status(R"({"after_seq":)" + std::to_string(top + 5) + "}"))[0]), "123");
  auto at = status(R"({"after_seq":)" + std::to_string(top) + "}");
  EXPECT_EQ(ns((*at)[0]), "");
  EXPECT_EQ((*at)[2], top);
  // The limit cuts the rows, never the highest seq.
  auto limited = status(R"({"limit":1})");
  EXPECT_EQ(ns((*limited)[0]), "1");
  EXPECT_EQ((*limited)[2], top);
  EXPECT_EQ(ns((*status(R"({"since_ts":""})"))[0]), "123");
  EXPECT_EQ(status(R"({"since_ts":"yesterday"})").error(), "invalid since timestamp");
}

TEST(EventProjections, StatusWithoutAStoreReadsTheJournalAndItsPredecessor) {
  auto status = [](const std::string& q) { return read_projection(pj(), "status", Json::parse(q)); };
  // Without a store the answer has two elements and no seq.
  EXPECT_EQ(status("{}")->dump(), "[[],0]");
  write_file(pj(), pj_line("a", 2, "2024-01-02T00:00:00Z") + "\n  \n{}\n");
  EXPECT_EQ(status("{}")->dump(), "[[" + pj_line("a", 2, "2024-01-02T00:00:00Z") + "],1]");
  write_file(tree() / "p" / "j.jsonl.1", pj_line("a", 1, "2024-01-01T00:00:00Z") + "\n[1]\n");
  EXPECT_EQ(ns((*status("{}"))[0]), "12");
  // The second element follows the files that were read, not the rows returned: 1 for the journal
  // alone, 2 once the predecessor is read too, even when `since_ts` filters rows out.
  EXPECT_EQ((*status("{}"))[1], 2);
  // A first envelope older than the bound: the predecessor is not read.
  auto later = status(R"({"since_ts":"2024-01-03T00:00:00Z"})");
  EXPECT_EQ(later->dump(), "[[],1]");
  // At the first envelope's instant it is read, and filtered.
  auto equal = status(R"({"since_ts":"2024-01-02T00:00:00Z"})");
  EXPECT_EQ(ns((*equal)[0]), "2");
  EXPECT_EQ((*equal)[1], 2);
  // Reading must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(tree() / "p" / "j.db"));
}

TEST(EventProjections, PathRefusalsAndTheRowsMode) {
  for (const char* p : {"query", "status"}) {
    auto r = read_projection("", p, Json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("empty or name-less journal path")) << r.error();
  }
  EXPECT_EQ(read_projection(pj(), "query", Json::object())->dump(), "[]");
}

}  // namespace
}  // namespace jiv::event_cli
