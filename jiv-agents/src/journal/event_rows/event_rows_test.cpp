/*
 * Writes journals by hand and checks what the selections return from them. The functions that take
 * a path go through the store, and apart from the typed read they import the journal first, so a
 * line written just before the call is found. The remaining selections work on rows built in
 * memory. Rows that are broken, of the wrong shape or near misses are mixed in to show that they
 * are skipped without disturbing their neighbours.
 */
#include "journal/event_rows/event_rows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::event_rows {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

fs::path journal() { return tree() / "proj/events.jsonl"; }

// One "blocked" line with its newline. The texts are pasted into the JSON as they are, so a caller
// can pass escape sequences; `n` tells the rows apart in the results.
std::string blocked(const std::string& run, const std::string& cls, const std::string& turn, int n) {
  return R"({"ts":"2024-01-01T00:00:00Z","type":"blocked","source":"loop","v":1,"run":")" + run +
         R"(","data":{"class":")" + cls + R"(","turn":")" + turn + R"(","n":)" + std::to_string(n) + "}}\n";
}

TEST(BlockedRows, SelectByRunClassAndTurn) {
  // Besides the four good rows there is a line that is not JSON and a row whose run is the number
  // 7; neither may count or stop the reading.
  write_file(journal(), blocked("r1", "ci-red", "t1", 1) + "not json\n" + blocked("r2", "ci-red", "t2", 2) +
                            blocked("r1", "stuck", "t2", 3) + blocked("r1", "ci-red", "t2", 4) +
                            R"({"ts":"2024-01-01T00:00:00Z","type":"blocked","run":7,"data":{"class":"ci-red"}})"
                            "\n");
  // Another run or another class neither counts nor marks the turn.
  EXPECT_EQ(blocked_rung(journal(), "r1", HelpClass::ci_red), 2u);
  EXPECT_EQ(blocked_rung(journal(), "r1", HelpClass::stuck), 1u);
  EXPECT_EQ(blocked_rung(journal(), "r3", HelpClass::ci_red), 0u);
  EXPECT_TRUE(blocked_distress_already_emitted(journal(), "r1", HelpClass::ci_red, "t2"));
  EXPECT_FALSE(blocked_distress_already_emitted(journal(), "r1", HelpClass::ci_red, "t3"));
  // r2 has a row in t2 and "stuck" has one in t2, but not the same row: run, class and turn must
  // all match together.
  EXPECT_FALSE(blocked_distress_already_emitted(journal(), "r2", HelpClass::stuck, "t2"));
  auto rows = blocked_rows_for(journal(), "r1", HelpClass::ci_red, std::nullopt);
  // The two matches come back in journal order, with the other rows between them left out.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data"]["n"], 1);
  EXPECT_EQ(rows[1]["data"]["n"], 4);
}

// A writer may escape any character of a string: such a row is the same row.
TEST(BlockedRows, EscapedTextNamesTheSameRunAndClass) {
  const fs::path j = tree() / "escaped/events.jsonl";
  write_file(j, blocked(R"(\u0072\u0031)", "ci-red", "t1", 1) + blocked("r1", R"(ci\u002dred)", "t2", 2) +
                    blocked(R"(r\"1)", "ci-red", "t3", 3) + blocked("r1x", "ci-red", "t4", 4));
  auto rows = blocked_rows_for(j, "r1", HelpClass::ci_red, std::nullopt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["data"]["n"], 1);
  EXPECT_EQ(rows[1]["data"]["n"], 2);
  // The stored text has a backslash before the quote, so only the decoded run equals the one asked
  // for.
  EXPECT_EQ(blocked_rung(j, "r\"1", HelpClass::ci_red), 1u);
  EXPECT_TRUE(blocked_distress_already_emitted(j, "r1", HelpClass::ci_red, "t2"));
}

TEST(BlockedRows, HelpClassNames) {
  const std::pair<HelpClass, const char*> names[] = {
      {HelpClass::stale_plan, "stale-plan"},
      {HelpClass::missing_prereq, "missing-prereq"},
      {HelpClass::ci_red, "ci-red"},
      {HelpClass::stuck, "stuck"},
      {HelpClass::held, "held"},
      {HelpClass::wait, "wait"},
      {HelpClass::env_denied, "env-denied"},
      {HelpClass::gate_deadlock, "gate-deadlock"},
      {HelpClass::gate_unsatisfiable, "gate-unsatisfiable"},
      {HelpClass::question, "question"},
      {HelpClass::budget, "budget"},
      {HelpClass::unclassified, "unclassified"},
  };
  for (auto [c, name] : names) {
    EXPECT_EQ(help_class_name(c), name);
    // Every name reads back as its class, except the name of no class.
    EXPECT_EQ(parse_help_class(name), c == HelpClass::unclassified ? std::nullopt : std::optional<HelpClass>(c));
  }
  // Matching is exact: another case, an underscore for the hyphen, a space at either end and the
  // empty name all give no class.
  for (const char* odd : {"CI-RED", "ci_red", " stuck", "stuck ", ""}) EXPECT_EQ(parse_help_class(odd), std::nullopt) << odd;
}

TEST(JournalRerunKeys, FlattensTheTextKeysInRowOrder) {
  write_file(
      journal(),
      R"({"ts":"2024-01-01T00:00:00Z","type":"pr_heal_tick","source":"pr-heal","data":{"rerun_keys":["a",1,"b"]}})"
      "\n"
      R"({"ts":"2024-01-01T00:00:01Z","type":"other","source":"pr-heal","data":{"rerun_keys":["x"]}})"
      "\n"
      R"({"ts":"2024-01-01T00:00:02Z","type":"pr_heal_tick","source":"pr-heal","data":{"rerun_keys":"c"}})"
      "\n"
      R"({"ts":"2024-01-01T00:00:03Z","type":"pr_heal_tick","source":"pr-heal","data":{"rerun_keys":["d"]}})"
      "\n");
  // The number 1 is dropped from the first row, the second row has another type, and the third
  // holds a string where an array belongs, which leaves a, b and d.
  EXPECT_EQ(journal_rerun_keys(journal()), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(ReadJournal, EveryEnvelopeInOrderAndNothingFromAnEmptyStore) {
  // No journal has been written yet, and these readers answer with nothing instead of an error.
  EXPECT_TRUE(read_journal(journal()).empty());
  EXPECT_TRUE(journal_rerun_keys(journal()).empty());
  EXPECT_EQ(blocked_rung(journal(), "r1", HelpClass::ci_red), 0u);
  write_file(journal(), R"({"ts":"2024-01-01T00:00:00Z","type":"a","data":{}})"
                        "\n"
                        R"({"ts":"2024-01-01T00:00:00Z","type":"b","data":{}})"
                        "\n");
  auto all = read_journal(journal());
  // Both rows carry the same timestamp, so their order comes from the file.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["type"], "b");
  // Without an import, the journal's new lines are not there yet.
  write_file(journal(), R"({"ts":"2024-01-01T00:00:00Z","type":"a","data":{}})"
                        "\n"
                        R"({"ts":"2024-01-01T00:00:00Z","type":"b","data":{}})"
                        "\n"
                        R"({"ts":"2024-01-01T00:00:09Z","type":"b","data":{}})"
                        "\n");
  // The file now holds two "b" lines, but the one at 00:00:09 was added after the last import, so
  // the store still gives one.
  auto b = read_events_types(journal(), {"b"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 1u);
  // Here the store's failure is returned, whereas read_journal would give an empty list.
  EXPECT_FALSE(read_events_types(tree() / "elsewhere/events.jsonl", {"b"}).has_value());
}

TEST(RowSelections, LinesSeqsTimesAndRowsAfterASeq) {
  auto row = [](std::int64_t seq, std::string line) {
    EventRow r;
    r.seq = seq;
    r.line = std::move(line);
    return r;
  };
  // The seqs have gaps, so a selection that confused a seq with a position would pick the wrong
  // rows. The last two rows have no usable timestamp.
  const std::vector<EventRow> rows = {
      row(3, R"({"ts":"2024-01-01T00:00:05Z"})"),
      row(5, R"({"ts":"2024-01-01T00:00:09+01:00"})"),  // the earliest instant despite its digits
      row(8, R"({"ts":"2024-01-01T00:00:07Z"})"),
      row(9, "not json"),
      row(11, R"({"ts":"yesterday"})"),
  };
  EXPECT_EQ(event_lines_of(rows).size(), 5u);
  // The lines are copied without being parsed, so the broken one stays in its place.
  EXPECT_EQ(event_lines_of(rows)[3], "not json");
  auto by_seq = read_evidence_since(rows);
  EXPECT_EQ(by_seq.at(8), R"({"ts":"2024-01-01T00:00:07Z"})");
  auto latest = last_stale_ts(rows);
  ASSERT_TRUE(latest);
  // 00:00:09+01:00 is 23:00:09Z on the day before, so 00:00:07Z is the latest even though its
  // digits are smaller.
  EXPECT_EQ(time_text::rfc3339_ms(*latest), "2024-01-01T00:00:07.000Z");
  // An array is valid JSON but has no members, so it has no timestamp to offer.
  EXPECT_FALSE(last_stale_ts({row(1, "[]")}));
  auto after = eval_stop_in(rows, 5);
  // The row with seq 5 itself is excluded. Those with 8, 9 and 11 remain, the broken line among
  // them, since only the seq is looked at.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].seq, 8);
}

}  // namespace
}  // namespace jiv::event_rows
