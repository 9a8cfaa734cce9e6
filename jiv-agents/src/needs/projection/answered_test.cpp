// The recent answers: which answer row of an item stands, the window on the
// answer's or the delivery's stamp, the answer's text read against the
// question's options, and the entries of items that are not questions.
#include "needs/projection/answered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_text/time_text.h"

namespace jiv::attention {
namespace {

// All stamps are counted back from this fixed moment, and answered() takes it as `now`, so no case
// depends on the real clock.
constexpr std::int64_t kNow = 1'700'000'000;

// A negative `ago` gives a stamp after kNow, which is how the case with a future stamp is built.
std::string stamp(std::int64_t ago) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(kNow - ago)); }

// The question row is 3000 seconds old, far outside the 900-second window, so no entry can owe its
// place to the question's own stamp. The `\n` in the raw string is a JSON escape; the wanted title
// "Ship it?" shows that only the first line of the question is used.
std::string question(const std::string& id, const std::string& options = R"(["Ship","Hold"])") {
  return R"({"ts":")" + stamp(3000) + R"(","type":"operator_question","data":{"question_id":")" + id +
         R"(","question":"Ship it?\nmore","asker":"w1","options":)" + options + "}}\n";
}

// `data` is spliced in as raw JSON members behind item_id. When it is empty the comma is left out
// too, so the row stays valid JSON.
std::string answer(const std::string& id, std::int64_t ago, const std::string& data) {
  return R"({"ts":")" + stamp(ago) + R"(","type":"attention_answer","data":{"item_id":")" + id + "\"" +
         (data.empty() ? "" : "," + data) + "}}\n";
}

// The outcome is fixed; only the rung varies, so a case can tell which of two delivery rows was
// taken.
std::string delivery(const std::string& id, std::int64_t ago, const std::string& rung = "wake") {
  return R"({"ts":")" + stamp(ago) + R"(","type":"attention_delivery","data":{"item_id":")" + id +
         R"(","rung":")" + rung + R"(","outcome":"delivered"}})" + "\n";
}

// Fields are joined as id, title, asker, answer, rung and outcome. An absent optional prints "-"
// while an empty string prints nothing, so "note-a||-||mux|delivered;" means an empty title, no
// asker, an empty answer and a delivery by mux.
std::string one_line(const std::vector<Answered>& list) {
  std::string out;
  for (const auto& a : list)
    out += a.id + "|" + a.title + "|" + a.asker.value_or("-") + "|" + a.answer + "|" + a.rung.value_or("-") + "|" +
           a.outcome.value_or("-") + ";";
  return out;
}

// Each text is a journal in row order, oldest first, so moving a row within it is part of what a
// case tests. The options are "Ship" and "Hold" unless the case gives others, and numbers count
// from 1: option 2 reads as "Hold".
TEST(Answered, WhichRowStandsAndWhatItSays) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"the first of two answers gives the entry", question("q1") + answer("q1", 10, R"("option":1)") +
                                                        answer("q1", 5, R"("words":"later")"),
       "q1|Ship it?|w1|Ship|-|-;"},
      {"a superseded answer gives way to the next", question("q1") + answer("q1", 10, R"("option":1,"superseded":true)") +
                                                        answer("q1", 5, R"("option":2)"),
       "q1|Ship it?|w1|Hold|-|-;"},
      {"an option past the list is named by number", question("q1") + answer("q1", 5, R"("option":5)"),
       "q1|Ship it?|w1|option 5|-|-;"},
      {"option 0 counts as the first", question("q1") + answer("q1", 5, R"("option":0)"), "q1|Ship it?|w1|Ship|-|-;"},
      {"a negative option counts as 0", question("q1") + answer("q1", 5, R"("option":-3)"),
       "q1|Ship it?|w1|Ship|-|-;"},
      {"a fractional option counts as 0", question("q1") + answer("q1", 5, R"("option":1.5)"),
       "q1|Ship it?|w1|Ship|-|-;"},
      {"empty words and done", question("q1") + answer("q1", 5, R"("option":null,"words":"","done":true)"),
       "q1|Ship it?|w1|done|-|-;"},
      {"words", question("q1") + answer("q1", 5, R"("words":"go ahead")"), "q1|Ship it?|w1|go ahead|-|-;"},
      {"nothing said", question("q1") + answer("q1", 5, ""), "q1|Ship it?|w1||-|-;"},
      {"a note item: no title or answer, its delivery kept",
       answer("note-a", 5, R"("option":1)") + delivery("note-a", 4, "mux"), "note-a||-||mux|delivered;"},
      {"closing the question does not hide its answer",
       question("q1") + answer("q1", 5, R"("option":2)") +
           R"({"ts":"x","type":"operator_question_closed","data":{"question_id":"q1"}})" "\n",
       "q1|Ship it?|w1|Hold|-|-;"},
      {"the later delivery row wins", question("q1") + answer("q1", 5, R"("option":1)") + delivery("q1", 4, "wake") +
                                          delivery("q1", 3, "mail"),
       "q1|Ship it?|w1|Ship|mail|delivered;"},
      {"the later question row gives the options",
       question("q1") + question("q1", R"(["Ship","Wait","Drop"])") + answer("q1", 5, R"("option":3)"),
       "q1|Ship it?|w1|Drop|-|-;"},
      {"an answer whose type is spelt with an escape still counts",
       question("q1") + R"({"ts":")" + stamp(5) +
           R"(","type":"attention\u005fanswer","data":{"item_id":"q1","words":"see operator_question"}})" "\n",
       "q1|Ship it?|w1|see operator_question|-|-;"},
      {"a question row after the answer still gives the title", answer("q1", 5, R"("option":2)") + question("q1"),
       "q1|Ship it?|w1|Hold|-|-;"},
      {"lines that are not rows, and rows without ids, are skipped",
       "not json attention_answer\n\n" + answer("q1", 5, "").substr(0, 20) + "\n" +
           R"({"ts":"x","type":"attention_answer","data":{"item_id":7}})" "\n" + question("q1") +
           answer("q1", 5, R"("option":2)"),
       "q1|Ship it?|w1|Hold|-|-;"},
  };
  // Comparing the whole list as one string also catches a surplus entry, such as a superseded
  // answer listed beside its successor.
  for (const auto& c : cases) EXPECT_EQ(one_line(answered(c.text, kNow)), c.want) << c.name;
}

// The window is open at its far end: 899 seconds is recent, 900 is not. A delivery counts by its
// own stamp, so it can keep an old answer listed, or one whose stamp does not parse. These items
// have no question row, which does not keep them out.
TEST(Answered, TheWindowOnTheAnswerOrItsDelivery) {
  const struct {
    const char* name;
    std::string text;
    bool listed;
  } cases[] = {
      {"899 seconds old", answer("a", 899, ""), true},
      {"900 seconds old", answer("a", 900, ""), false},
      {"900 seconds old, delivered 899 ago", answer("a", 900, "") + delivery("a", 899), true},
      {"900 seconds old, delivered 900 ago", answer("a", 900, "") + delivery("a", 900), false},
      {"a stamp in the future", answer("a", -60, ""), true},
      {"an answer stamp that does not parse, delivered lately",
       R"({"ts":"yesterday","type":"attention_answer","data":{"item_id":"a"}})" "\n" + delivery("a", 10), true},
      {"an answer stamp that does not parse, never delivered",
       R"({"ts":"yesterday","type":"attention_answer","data":{"item_id":"a"}})" "\n", false},
      {"a stamp with a fraction and an offset",
       R"({"ts":")" + stamp(100).substr(0, 19) + R"(.5+00:00","type":"attention_answer","data":{"item_id":"a"}})" "\n",
       true},
  };
  // Each text holds one item, so the size alone tells whether it was listed.
  for (const auto& c : cases) EXPECT_EQ(answered(c.text, kNow).size(), c.listed ? 1u : 0u) << c.name;
}

// The rows stand in the file as 300, 100 and 10 seconds old would not: the order is 300, 10, 100.
// Only sorting by time gives new, top, old. The "top" row carries item_id beside `type` and has no
// data object at all.
TEST(Answered, NewestFirstWithTheItemIdFromEitherLevel) {
  const std::string text = answer("old", 300, "") + answer("new", 10, "") +
                           R"({"ts":")" + stamp(100) + R"(","type":"attention_answer","item_id":"top"})" "\n";
  auto list = answered(text, kNow);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[0].at, stamp(10));
  EXPECT_EQ(list[1].id, "top");
  EXPECT_EQ(list[2].id, "old");
  // The JSON form leaves out asker, rung and outcome when they are absent, but keeps an empty
  // title and answer.
  EXPECT_EQ(json_text::compact_dumps(to_json(list[0])), R"({"id":"new","title":"","answer":"","at":")" + stamp(10) + "\"}");
}

}  // namespace
}  // namespace jiv::attention
