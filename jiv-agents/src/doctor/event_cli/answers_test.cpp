/*
 * Checks how answers are built from events, walked by cursor and read from a journal file. Small
 * builders make question and closing events, and ids() folds a record list into one string so that
 * order and positions are compared at once. The walking test feeds each returned cursor into the
 * next request, as a caller would.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "doctor/event_cli/event_cli.h"

namespace jiv::event_cli {
namespace {

using json_text::Json;

// Carries no ts, since the records take their time from the closing.
PositionedEvent question(std::int64_t pos, const std::string& id, const std::string& text, Json asker = "me",
                         bool history_only = false) {
  Json e = {{"type", "operator_question"}, {"data", {{"question_id", id}, {"asker", asker}, {"question", text}}}};
  return {pos, history_only, e};
}

PositionedEvent closing(std::int64_t pos, const std::string& id, const std::string& answer, const std::string& ts,
                        bool history_only = false) {
  Json e = {{"ts", ts},
            {"type", "operator_question_closed"},
            {"data", {{"question_id", id}, {"answer", answer}, {"closed_by", "op"}}}};
  return {pos, history_only, e};
}

// Writes each record as "id@seq " with a trailing blank, which the expected strings therefore also
// end with.
std::string ids(const Json& records) {
  std::string out;
  for (const auto& r : records) out += r["id"].get<std::string>() + "@" + std::to_string(r["answer_seq"].get<int>()) + " ";
  return out;
}

// The positions give the order in the journal, the timestamps the order of the result. Closings
// with an empty id, an empty answer or the history mark vanish, and "late" drops out because its
// history-only question stands at 12, after the closing at 11.
TEST(AnswerRecords, PairsClosingsWithTheirQuestions) {
  const Json r = answer_records({
      closing(1, "early", "yes", "2024-01-01T00:00:05Z"),  // before its question: still paired
      question(2, "early", "Q early?"),
      question(3, "dup", "first"),
      question(4, "dup", "second"),
      closing(5, "dup", "a1", "2024-01-01T00:00:01Z"),
      closing(6, "dup", "a2", "2024-01-01T00:00:02Z"),  // closed twice: two records
      closing(7, "nobody", "a", "2024-01-01T00:00:03Z"),
      closing(8, "empty", "", "2024-01-01T00:00:03Z"),
      closing(9, "", "a", "2024-01-01T00:00:03Z"),
      closing(10, "hist", "a", "2024-01-01T00:00:03Z", true),
      closing(11, "late", "a", "2024-01-01T00:00:04Z"),
      question(12, "late", "placed back after", "me", true),
      closing(13, "tz", "a", "2024-01-01T01:00:00+02:00"),
  });
  // "tz" comes last because "T01:" sorts after "T00:" as text, though its offset makes it the
  // earliest instant.
  EXPECT_EQ(ids(r), "dup@5 dup@6 nobody@7 early@1 tz@13 ");
  // Compares the dumped text, which fixes the order of the members too; both "dup" records carry
  // the second question's text.
  EXPECT_EQ(r[0].dump(),
            R"({"id":"dup","asker":"me","question":"second","answer":"a1","closed_ts":"2024-01-01T00:00:01Z","closed_by":"op","answer_seq":5})");
  // No question was seen for "nobody", yet its answer is kept.
  EXPECT_EQ(r[2]["asker"], nullptr);
  EXPECT_EQ(r[2]["question"], "");
  EXPECT_EQ(r[3]["question"], "Q early?");
}

// The first "b" has no answer_seq and counts as 1 by its place, so "B0" with 0 comes before it at
// the same instant. The object asker matches despite its other member order, while "c" with asker
// 1.0 is never delivered for the integer address 1.
TEST(NextAnswer, WalksTheAnswersByTheirCursors) {
  Json records = Json::array({
      {{"id", "b"}, {"asker", "me"}, {"question", "Q b"}, {"answer", "B"}, {"closed_ts", "2024-01-01T00:00:02Z"}},
      {{"id", "a"}, {"asker", {{"x", 1}, {"y", 2}}}, {"question", "Q a"}, {"answer", "A"},
       {"closed_ts", "2024-01-01T00:00:01Z"}, {"answer_seq", 9}},
      {{"id", "b"}, {"asker", "me"}, {"question", "Q b"}, {"answer", "B0"}, {"closed_ts", "2024-01-01T00:00:02Z"},
       {"answer_seq", 0}},
      {{"asker", "other"}, {"closed_ts", "2024-01-01T00:00:00Z"}},  // not addressed: no id needed
      {{"id", "c"}, {"asker", 1.0}, {"answer", "C"}, {"closed_ts", "2024-01-01T00:00:03Z"}},
  });
  Json req = {{"addresses", Json::array({"me", {{"y", 2}, {"x", 1}}, 1})}, {"records", records}};
  std::vector<std::string> prompts;
  // Five rounds leave room for the three answers and the closing null prompt, and stop the loop
  // should a cursor fail to advance.
  for (int i = 0; i < 5; ++i) {
    auto r = next_answer(req);
    ASSERT_TRUE(r) << r.error();
    if ((*r)["prompt"].is_null()) {
      EXPECT_EQ((*r)["cursor"], "");
      break;
    }
    prompts.push_back((*r)["prompt"].get<std::string>());
    // Passing the cursor back is the only progress; the records stay the same throughout.
    req["cursor"] = (*r)["cursor"];
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"Answer to your question a \"Q a\": A.",
                                               "Answer to your question b \"Q b\": B0.",
                                               "Answer to your question b \"Q b\": B."}));
  // The first cursor names the answer it delivered.
  req.erase("cursor");
  EXPECT_EQ((*next_answer(req))["cursor"], R"({"ts":"2024-01-01T00:00:01Z","id":"a","seq":9})");
  // A time cursor equal to an instant does not deliver that answer.
  req["cursor"] = "2024-01-01T00:00:01Z";
  EXPECT_EQ((*next_answer(req))["prompt"], "Answer to your question b \"Q b\": B0.");
}

// Requests lack the parts that are checked later, so each message also proves its place: cursor,
// addresses, records, then identity. The last two are no refusals: no addresses, or an unreadable
// closing time, simply give no answer.
TEST(NextAnswer, RefusalsInTheirOrder) {
  struct Case {
    std::string request;
    std::string want;
  } cases[] = {
      {R"({"cursor":"{}","addresses":[],"records":[]})", "unreadable answer cursor"},
      {R"({"cursor":"yesterday"})", "unreadable answer cursor"},
      {R"({"records":[]})", "answer addresses missing"},
      {R"({"addresses":[]})", "answer records missing"},
      {R"({"addresses":["me"],"records":[{"asker":"me","closed_ts":"2024-01-01T00:00:00Z"}]})",
       "answer identity missing"},
      {R"({"addresses":[],"records":[]})", R"({"prompt":null,"cursor":""})"},
      {R"({"addresses":["me"],"records":[{"asker":"me","id":"x","closed_ts":"not a time"}]})",
       R"({"prompt":null,"cursor":""})"},
  };
  for (const auto& c : cases) {
    auto r = next_answer(Json::parse(c.request));
    // Result and refusal share one string column, so a success where an error is due shows up as a
    // mismatch.
    EXPECT_EQ(r ? r->dump() : r.error(), c.want) << c.request;
  }
}

// Without a store the journal's lines are read directly, and a missing journal gives an empty
// list. The position is the line number, counting blank and unreadable lines: blank 1, question 2,
// "not json" 3, closing 4, hence "q1@4". The question's line ends in CRLF and must still parse.
TEST(AnsweredProjection, FromTheJournalWhenNoStoreExists) {
  const auto j = jiv::testing::tree() / "q" / "questions.jsonl";
  EXPECT_EQ(read_projection(j, "answered", Json::object())->dump(), "[]");
  // Only the envelopes are written, so the position 0 given to the builders has no effect.
  jiv::testing::write_file(
      j, "\n" + question(0, "q1", "Q?").envelope.dump() + "\r\nnot json\n" +
             closing(0, "q1", "ok", "2024-01-01T00:00:00Z").envelope.dump() + "\n");
  auto r = read_projection(j, "answered", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), "q1@4 ");
  EXPECT_EQ((*r)[0]["question"], "Q?");
}

}  // namespace
}  // namespace jiv::event_cli
