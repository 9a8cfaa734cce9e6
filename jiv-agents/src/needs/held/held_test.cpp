/*
 * Tests how a stamp becomes seconds, how question rows fold into held nodes, and how the node map
 * is read from disk. `ask` and `close` each build one journal line, and `fold` reduces the held
 * rows to node and question id for the table cases. The last test writes real files under the test
 * tree, so it also covers the journal paths and a close row lying in another file than its
 * question.
 */
#include "needs/held/held.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::needs {
namespace {

// `blocks` is pasted in as raw JSON and `question` goes in unescaped, so a caller must write a
// line break as a JSON escape.
std::string ask(const char* id, const char* ts, const char* blocks, const char* question = "Q?") {
  return std::string(R"({"type":"operator_question","ts":")") + ts + R"(","data":{"question_id":")" + id +
         R"(","question":")" + question + R"(","blocks":)" + blocks + "}}\n";
}
std::string close(const char* id) {
  return std::string(R"({"type":"operator_question_closed","data":{"question_id":")") + id + "\"}}\n";
}

std::map<std::string, std::string> fold(const std::vector<std::string>& texts) {
  std::map<std::string, std::string> out;
  for (const auto& r : held_rows(texts)) out[r.node] = r.question_id;
  return out;
}

TEST(Held, RowSecondsReadTheWallClockPartOfOddStamps) {
  const std::optional<std::uint64_t> at_ten = 1740823200;  // 2025-03-01T10:00:00Z
  struct Case {
    const char* ts;
    std::optional<std::uint64_t> want;
  };
  // The `+01:00` case still wants 10:00 UTC; honouring the offset would give 1740819600. The two
  // cases with a two-byte character differ by one digit: after 19 ASCII bytes the cut falls before
  // it, after 18 it falls between its bytes.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", at_ten},
      {"2025-03-01T10:00:00.5+01:00", at_ten},
      {"2025-03-01T10:00:00", at_ten},
      {"2025-03-01T10:00:00\xc3\xa9", at_ten},
      {"2025-03-01T10:00:0\xc3\xa9", std::nullopt},  // the 19 bytes end inside a character
      {"2025-03-01T10:00", std::nullopt},
      {"not a date at all, really", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(row_seconds(c.ts), c.want) << c.ts;
}

TEST(Held, OldestOpenQuestionHoldsEachNode) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    M want;
  };
  // Each text stands for one journal. In the odd-zone case qb reads as 00:00:00 and beats qa at
  // 00:00:01, although its id sorts later. The escaped type decodes to the same word, yet its row
  // must hold nothing.
  const Case cases[] = {
      {"nothing", {"", "\n  \n", "{\"type\":\"other\"}\n"}, M{}},
      {"older wins",
       {ask("q2", "2026-01-01T00:00:00Z", R"(["n1"])") + ask("q1", "2026-01-02T00:00:00Z", R"(["n1","n2"])")},
       M{{"n1", "q2"}, {"n2", "q1"}}},
      {"tie to smaller id",
       {ask("qb", "2026-01-01T00:00:00Z", R"(["n1"])") + ask("qa", "2026-01-01T00:00:00Z", R"(["n1"])")},
       M{{"n1", "qa"}}},
      {"undated is second 0",
       {ask("qz", "", R"(["n1"])") + ask("qa", "2026-01-01T00:00:00Z", R"(["n1"])")},
       M{{"n1", "qz"}}},
      {"odd zone read by its first 19 bytes",
       {ask("qb", "2026-01-01T00:00:00+0100x", R"(["n1"])") + ask("qa", "2026-01-01T00:00:01Z", R"(["n1"])")},
       M{{"n1", "qb"}}},
      // The last row read for a question decides its blocks and time, even when older.
      {"last row wins",
       {ask("q1", "2026-01-05T00:00:00Z", R"(["n1"])"), "", ask("q1", "2026-01-01T00:00:00Z", R"(["n2"])")},
       M{{"n2", "q1"}}},
      {"close anywhere frees", {close("q1"), ask("q1", "2026-01-01T00:00:00Z", R"(["n1"])"), ""}, M{}},
      {"top-level fields hold nothing",
       {R"({"type":"operator_question","question_id":"q1","blocks":["n1"],"data":{}})"
        "\n"},
       M{}},
      {"kind is not type",
       {R"({"kind":"operator_question","data":{"question_id":"q1","blocks":["n1"]}})"
        "\n"},
       M{}},
      {"escaped type",
       {R"({"type":"operator\u005fquestion","data":{"question_id":"q1","blocks":["n1"]}})"
        "\n"},
       M{}},
      {"only string blocks", {ask("q1", "", R"([1,"n1",null])") + ask("q2", "", "[]")}, M{{"n1", "q1"}}},
      {"crlf and junk", {"garbage operator_question\r\n" + ask("q1", "", R"(["n1"])")}, M{{"n1", "q1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.texts), c.want) << c.name;
}

TEST(Held, RowsCarryTheQuestionsFirstLineSorted) {
  std::string long_q(100, 'x');
  // The doubled backslashes reach the journal as JSON escapes, so the decoded question contains a
  // CRLF and the row must drop the carriage return too.
  auto rows = held_rows({ask("q2", "2026-01-02T00:00:00Z", R"(["b"])", "first\\r\\nsecond") +
                         ask("q1", "2026-01-03T00:00:00Z", R"(["a"])", long_q.c_str())});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].node, "b");
  EXPECT_EQ(rows[0].question, "first");
  EXPECT_EQ(rows[1].question, std::string(80, 'x'));
  // Sorted by the asked-at stamp read as seconds since the epoch, not by the order read.
  EXPECT_EQ(rows[0].seconds, 1767312000u);
  // One day after the row above: 1767312000 + 86400. Time decides the order here, since by id q1
  // would come first.
  EXPECT_EQ(rows[1].seconds, 1767398400u);
}

TEST(Held, MapReadsTheThreeJournals) {
  const auto state = jiv::testing::tree() / "state";
  const auto cwd = jiv::testing::tree() / "work";
  std::filesystem::create_directories(cwd);
  jiv::testing::write_file(paths::space_dir(cwd) / "events.jsonl", ask("q1", "2026-01-01T00:00:00Z", R"(["n1"])"));
  jiv::testing::write_file(state / "events.jsonl", ask("q2", "2026-01-01T00:00:00Z", R"(["n2"])"));
  // q2 was asked in the state root's `events.jsonl` and is closed here, so n2 must be missing from
  // the map; q3 has no time and still holds n3.
  jiv::testing::write_file(state / "questions.jsonl", close("q2") + ask("q3", "", R"(["n3"])"));
  EXPECT_EQ(held_map(state, cwd), (std::map<std::string, std::string>{{"n1", "q1"}, {"n3", "q3"}}));
  EXPECT_EQ(question_journals(state, cwd).size(), 3u);
}

}  // namespace
}  // namespace jiv::needs
