/*
 * Checks how question and close rows fold into open questions, how those are ranked, and how the
 * lookups on an index file agree with that ranking. The text tests pass hand-built lines straight
 * to open_of_text and fold_text. The index tests, except the last, first write such lines with
 * append_envelope under the test tree and then read them back through open_rows, receipt_position
 * or first_open_on. The last one reads a path where nothing was written.
 */
#include "needs/questions/open_rows.h"

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"

namespace jiv::question_rows {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// `extra` is spliced in right after the question id, inside `data`, so it must be empty or begin
// with a comma, as in `,"node":"n"`.
std::string ask(const std::string& id, const std::string& ts, const std::string& extra = "") {
  return R"({"ts":")" + ts + R"(","type":"operator_question","source":"target","data":{"question_id":")" + id + "\"" +
         extra + "}}\n";
}
// The timestamp can be fixed because neither fold reads the `ts` of a close row; only its type and
// id count.
std::string close(const std::string& id) {
  return R"({"ts":"2026-01-01T00:00:00.000Z","type":"operator_question_closed","source":"target","data":{"question_id":")" +
         id + "\"}}\n";
}

std::vector<std::string> ids(const std::vector<OpenRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// Both readers run over the same texts: open_of_text must give the exact order, fold_text only the
// same set of open ids.
TEST(OpenRows, FoldAndOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string text;
    V want;
  };
  // In the equal-ts case qc counts two blocks. The `blocks` of qd is a string, not an array, so it
  // counts zero and ties with qa and qb; the greater id then decides, giving qc, qd, qb, qa.
  const Case cases[] = {
      {"closed before asked stays closed", close("q1") + ask("q1", "2026-01-02T00:00:00Z"), V{}},
      {"numeric data id skipped though the top level has one",
       R"({"ts":"2026-01-02T00:00:00Z","type":"operator_question","question_id":"q9","data":{"question_id":7}})"
       "\n",
       V{}},
      {"top-level id when data has none",
       R"({"ts":"2026-01-02T00:00:00Z","type":"operator_question","question_id":"q9","data":{}})"
       "\n",
       V{"q9"}},
      {"newest ts first, empty ts last",
       ask("qa", "") + ask("qb", "2026-01-01T00:00:00Z") + ask("qc", "2026-01-03T00:00:00Z"), V{"qc", "qb", "qa"}},
      {"equal ts: more blocks first, then greater id",
       ask("qa", "2026-01-01T00:00:00Z") + ask("qb", "2026-01-01T00:00:00Z") +
           ask("qc", "2026-01-01T00:00:00Z", R"(,"blocks":["n1","n2"])") +
           ask("qd", "2026-01-01T00:00:00Z", R"(,"blocks":"n1")"),
       V{"qc", "qd", "qb", "qa"}},
      {"escapes are read as the whole parse reads them",
       R"({"ts":"2026-01-05T00:00:00Z","type":"operator\u005fquestion","data":{"question_id":"q\u0031"}})"
       "\n",
       V{"q1"}},
      {"blank lines, junk, crlf and other types skipped",
       "\n  \nnot json\r\n" + ask("q1", "2026-01-01T00:00:00Z") +
           R"({"ts":"x","type":"operator_decision","data":{"question_id":"q2"}})"
           "\n"
           R"({"ts":"x","type":7,"data":{"question_id":"q3"}})"
           "\n",
       V{"q1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(open_of_text(c.text)), c.want) << c.name;
    // The whole rows agree on which questions are open.
    auto whole = fold_text(c.text);
    // Compared as sets because fold_text keeps rows in first-seen order, not ranked, and leaves
    // closed questions among its rows for the caller to filter out.
    std::set<std::string> open_whole, open_ranked(c.want.begin(), c.want.end());
    for (const auto& [id, row] : whole.rows)
      if (!whole.closed.count(id)) open_whole.insert(id);
    EXPECT_EQ(open_whole, open_ranked) << c.name;
  }
}

// The second q1 row takes over slot 0 in fold_text instead of adding a third entry. In
// open_of_text q1 leads for another reason: its replaced timestamp, January 3, is now newer than
// that of q2.
TEST(OpenRows, LaterRowReplacesAtTheFirstPlace) {
  const std::string text = ask("q1", "2026-01-01T00:00:00Z", R"(,"subject":"old")") +
                           ask("q2", "2026-01-02T00:00:00Z") +
                           ask("q1", "2026-01-03T00:00:00Z", R"(,"subject":"new","node":"n-1","blocks":["a"])");
  auto rows = fold_text(text);
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0].first, "q1");
  EXPECT_EQ(rows.rows[0].second["data"]["subject"], "new");
  auto open = open_of_text(text);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], (OpenRow{"q1", "2026-01-03T00:00:00Z", "new", "n-1", 1}));
}

// The fallback to the top level depends on whether the key is present in `data`, not on whether
// its value has a usable type. A `ts` that is not a string becomes empty text, which ranks last.
TEST(OpenRows, FieldsFallBackToTheTopLevelAndKeepOnlyStrings) {
  auto open = open_of_text((
      R"({"ts":5,"type":"operator_question","subject":"top","node":"n-top","blocks":["x","y"],"data":{"question_id":"q1","node":3}})"
      "\n"));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ts, "");
  EXPECT_EQ(open[0].subject, "top");
  // data.node is present, so the top-level node is not read, and a number is no node.
  EXPECT_EQ(open[0].node, std::nullopt);
  EXPECT_EQ(open[0].blocks, 2u);
}

// Three questions are asked and one is closed, so the total is 2. The closed id has no position,
// even though its question row is still in the index.
TEST(OpenRows, ReadsTheIndexStoreAndRanksTheReceipt) {
  const fs::path index = t::tree() / "state" / "questions.jsonl";
  for (const auto& line : {ask("q-00000001", "2026-01-01T00:00:00.000Z"), ask("q-00000002", "2026-01-02T00:00:00.000Z"),
                           close("q-00000001"), ask("q-00000003", "2026-01-03T00:00:00.000Z")}) {
    auto r = event_store::append_envelope(index, line);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(ids(open_rows(index)), (std::vector<std::string>{"q-00000003", "q-00000002"}));
  auto p = receipt_position(index, "q-00000002");
  EXPECT_EQ(p.position, 2u);
  EXPECT_EQ(p.total, 2u);
  EXPECT_EQ(receipt_position(index, "q-00000001").position, std::nullopt);
}

// Compares two separate ways of ranking: open_rows sorts, while receipt_position counts the rows
// that rank before the given id.
TEST(OpenRows, EachReceiptIsItsPlaceInTheListing) {
  const fs::path index = t::tree() / "state" / "questions.jsonl";
  // The first and third timestamps are equal, so rows 0 and 6 share both timestamp and block count
  // (two each) and only the greater id puts row 6 first.
  const char* ts[] = {"2026-01-02T00:00:00.000Z", "2026-01-03T00:00:00.000Z", "2026-01-02T00:00:00.000Z",
                      "2026-01-01T00:00:00.000Z"};
  for (int i = 0; i < 12; ++i) {
    const std::string blocks = i % 3 == 0 ? R"(,"blocks":["a","b"])" : (i % 3 == 1 ? R"(,"blocks":["a"])" : "");
    auto r =
        event_store::append_envelope(index, ask("q-0000000" + std::string(1, "0123456789ab"[i]), ts[i % 4], blocks));
    ASSERT_TRUE(r) << r.error().message();
  }
  const auto listing = open_rows(index);
  ASSERT_EQ(listing.size(), 12u);
  for (std::size_t i = 0; i < listing.size(); ++i) {
    auto p = receipt_position(index, listing[i].id);
    EXPECT_EQ(p.position, i + 1) << listing[i].id;
    EXPECT_EQ(p.total, 12u);
  }
}

// The newest row, 4, is closed and row 3 has the node `n ` with a trailing blank, so row 2 wins
// for `n`. Row 1 matches too once its subject is trimmed, but it is older.
TEST(OpenRows, TheFirstOpenOnASubjectAndNodeIsTheListingsFirst) {
  const fs::path index = t::tree() / "state" / "questions.jsonl";
  for (const auto& line :
       {ask("q-00000001", "2026-01-01T00:00:00.000Z", R"(,"subject":" s ","node":"n")"),
        ask("q-00000002", "2026-01-02T00:00:00.000Z", R"(,"subject":"s","node":"n")"),
        ask("q-00000003", "2026-01-03T00:00:00.000Z", R"(,"subject":"s","node":"n ")"),
        ask("q-00000004", "2026-01-04T00:00:00.000Z", R"(,"subject":"s","node":"n")"), close("q-00000004")}) {
    auto r = event_store::append_envelope(index, line);
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(first_open_on(index, "s", "n"), "q-00000002");
  EXPECT_EQ(first_open_on(index, "s", "n "), "q-00000003");
  EXPECT_EQ(first_open_on(index, "s", "m"), std::nullopt);
}

// first_open_on returns early when the text has no backslash and no quoted copy of the node. The
// escaped cases must get past that shortcut, and the cases with a quoted node elsewhere or an
// unrelated escape must still be rejected by the comparison of each row.
TEST(OpenRows, TheDuplicateCheckFindsANodeHoweverItsRowWritesIt) {
  struct Case {
    const char* name;
    std::string line;
    std::string node;
    std::optional<std::string> want;
  };
  const std::string ts = "2026-01-01T00:00:00.000Z";
  const Case cases[] = {
      {"plain", ask("q-00000001", ts, R"(,"subject":"s","node":"n/7")"), "n/7", "q-00000001"},
      {"escaped slash", ask("q-00000001", ts, R"(,"subject":"s","node":"n\/7")"), "n/7", "q-00000001"},
      {"unicode escape", ask("q-00000001", ts, R"(,"subject":"s","node":"\u006e-7")"), "n-7", "q-00000001"},
      {"escape elsewhere", ask("q-00000001", ts, R"(,"subject":"s","node":"m","why":"a\"b")"), "n", std::nullopt},
      {"node on the row itself",
       R"({"ts":")" + ts +
           R"(","type":"operator_question","source":"target","node":"n","data":{"question_id":"q-00000001","subject":"s"}})"
           "\n",
       "n", "q-00000001"},
      {"quoted node in another field", ask("q-00000001", ts, R"(,"subject":"s","node":"m","trace":{"trace_id":"n"})"),
       "n", std::nullopt},
      {"only a longer node", ask("q-00000001", ts, R"(,"subject":"s","node":"n-70")"), "n-7", std::nullopt},
  };
  int at = 0;
  for (const auto& c : cases) {
    // Each case has its own directory because the cases reuse one question id, and rows sharing an
    // index would replace each other.
    const fs::path index = t::tree() / ("case-" + std::to_string(at++)) / "questions.jsonl";
    auto r = event_store::append_envelope(index, c.line);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(first_open_on(index, "s", c.node), c.want) << c.name;
  }
}

// A missing index reads as an empty one: no position, a total of zero and no rows, rather than an
// error.
TEST(OpenRows, UnreadableIndexHasNoPositionAndNoRows) {
  const fs::path index = t::tree() / "no-such-dir" / "questions.jsonl";
  auto p = receipt_position(index, "q-1");
  EXPECT_EQ(p.position, std::nullopt);
  EXPECT_EQ(p.total, 0u);
  EXPECT_TRUE(question_rows(index).rows.empty());
}

}  // namespace
}  // namespace jiv::question_rows
