/*
 * Checks the reading rules that the matching and display code rely on: which strings are equal,
 * when a member has a value, when two records are the same, and which key supplies an event's
 * session and time.
 */
#include "history/agents_history/records.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::agents_history {
namespace {

// The text must parse, since the result is dereferenced without a check.
Json j(std::string_view text) { return *json_text::parse(text); }

TEST(HistoryRecords, IdentifiersFoldOnlyAsciiCase) {
  // "[" and "{" differ by the same single bit as an upper and lower case letter, so folding by
  // that bit alone would wrongly make them equal. The two-byte letters show that case outside
  // ASCII is kept.
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ABC-1", "abc-1", true}, {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä
      {"abc", "abc ", false},   {"", "", true},
      {"[", "{", false},  // bytes beside the letters are not folded
  };
  for (const auto& c : cases) EXPECT_EQ(eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(HistoryRecords, MemberHasAValueOnlyAsANonBlankString) {
  // " x " comes back with its spaces, while tabs and a newline alone count as blank. The array
  // holding a string is not itself a string.
  const Json row = j(R"({"blank":"   ","spaced":" x ","num":5,"empty":"","nul":null,"tabs":"\t\n","arr":["a"]})");
  struct Case {
    std::string_view key;
    std::optional<std::string> want;
  } cases[] = {
      {"blank", std::nullopt}, {"spaced", " x "},     {"num", std::nullopt}, {"empty", std::nullopt},
      {"nul", std::nullopt},   {"tabs", std::nullopt}, {"arr", std::nullopt}, {"absent", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(str_at(row, c.key), c.want) << c.key;
  // An array or a bare string has no members, even when its text equals the key.
  EXPECT_EQ(str_at(j(R"(["spaced"])"), "spaced"), std::nullopt);
  EXPECT_EQ(str_at(j(R"("spaced")"), "spaced"), std::nullopt);
}

TEST(HistoryRecords, PushUniqueComparesDeeplyWhateverTheMemberOrder) {
  std::vector<Json> list;
  push_unique(list, j(R"({"a":1,"b":{"c":[1,2]}})"));
  push_unique(list, j(R"({"b":{"c":[1,2]},"a":1})"));
  // The second record differs only in member order, so it was not added.
  EXPECT_EQ(list.size(), 1u);
  push_unique(list, j(R"({"a":1,"b":{"c":[2,1]}})"));  // array order counts
  push_unique(list, j(R"({"a":1.0,"b":{"c":[1,2]}})"));  // a float is not the integer
  // Both later records were added: one reverses the array, the other holds 1.0 where the first has
  // 1.
  EXPECT_EQ(list.size(), 3u);
}

TEST(HistoryRecords, EventSessionAndTimeFromTheFirstMemberWithAValue) {
  // Blank and non-string members are passed over: "   " yields to `harness_session_id`, and the 7
  // inside `data` yields to "h2". An outer `harness_session_id` still wins over a `session_id` in
  // `data`. A `data` that is a string, or an event that is an array, gives none.
  struct Case {
    std::string_view event;
    std::optional<std::string> sid, time;
  } cases[] = {
      {R"({"session_id":"   ","harness_session_id":"s1"})", "s1", std::nullopt},
      {R"({"session_id":"A","data":{"session_id":"B"}})", "A", std::nullopt},
      {R"({"data":{"session_id":7,"harness_session_id":"h2"}})", "h2", std::nullopt},
      {R"({"harness_session_id":"h","data":{"session_id":"d"}})", "h", std::nullopt},
      {R"({"data":"s"})", std::nullopt, std::nullopt},
      {R"({"ts":"2026-12-31T10:00:00Z","created_at":"2020-01-01"})", std::nullopt, "2026-12-31T10:00:00Z"},
      {R"({"timestamp":" ","ts":"t2"})", std::nullopt, "t2"},
      {R"({"timestamp":"t1","ts":"t2"})", std::nullopt, "t1"},
      {R"({"created_at":"c"})", std::nullopt, "c"},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json e = j(c.event);
    EXPECT_EQ(render::event_sid(e), c.sid) << c.event;
    EXPECT_EQ(render::event_time(e), c.time) << c.event;
  }
}

}  // namespace
}  // namespace jiv::agents_history
