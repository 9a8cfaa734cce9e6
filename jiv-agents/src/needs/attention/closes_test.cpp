/*
 * Feeds one journal with good, odd and broken rows through closes and checks that two ids come out
 * with the right texts. The rows mix CRLF and LF line ends, and the last one has no line end at
 * all.
 */
#include "needs/attention/closes.h"

#include <gtest/gtest.h>

namespace jiv::attention {
namespace {

TEST(AttentionCloses, TheLaterCloseOfAnIdWinsAndOddRowsArePassedOver) {
  const std::string journal =
      R"({"ts":"t1","type":"operator_question_closed","data":{"question_id":"q-1","answer":"no","closed_by":"a"}})"
      "\r\n"
      R"({"ts":"t2","type":"operator_question_closed","data":{"question_id":"q-1","answer":"yes","closed_by":"jo"}})"
      "\n"
      R"({"ts":"t3","type":"operator_question","data":{"question_id":"q-2","note":"operator_question_closed"}})"
      "\n"
      R"({"ts":"t4","type":"operator_question_closed","data":{"question_id":7}})"
      "\n"
      R"({"ts":"t5","type":"operator_question_closed","data":"q-4"})"
      "\n"
      "not json operator_question_closed\n"
      "\n"
      R"(  {"type":"operator_question_closed","data":{"question_id":"q-3","reason":"stale","answer":5}})";
  const auto got = closes(journal);
  // The t3 row names the close type just in a note, t4 has a number as id, and t5 has a text as
  // data, so q-1 and q-3 remain.
  ASSERT_EQ(got.size(), 2u);
  const Closed& q1 = got.at("q-1");
  EXPECT_EQ(q1.answer, "yes");
  EXPECT_EQ(q1.ts, "t2");
  EXPECT_EQ(q1.closed_by, "jo");
  EXPECT_EQ(q1.reason, "");
  const Closed& q3 = got.at("q-3");
  EXPECT_EQ(q3.answer, "") << "an answer that is not a text is empty";
  EXPECT_EQ(q3.ts, "");
  EXPECT_EQ(q3.reason, "stale");
  EXPECT_TRUE(closes("").empty());
}

}  // namespace
}  // namespace jiv::attention
