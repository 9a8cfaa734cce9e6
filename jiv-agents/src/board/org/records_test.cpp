// The board budget's admission, the sources entries and the JSON readers.
#include "board/org/records.h"

#include <gtest/gtest.h>

namespace jiv::org_board {
namespace {

using json_text::Json;
using std::chrono::milliseconds;

TEST(BoardBudget, KeepsTheLastSecondAndNamesTheLastAdmittedSource) {
  const auto t0 = BoardClock::time_point() + std::chrono::hours(1);
  // With the last second held back, these budgets put the deadline at or before `t0`: 999 ms ends
  // 1 ms before it and 1000 ms exactly on it, so both are refused.
  for (std::uint64_t ms : {0ull, 1ull, 999ull, 1000ull}) {
    BoardBudget b(t0, ms);
    EXPECT_FALSE(b.admit("agents claim list", t0)) << ms;
    EXPECT_EQ(b.not_read_text(), "not-read: board budget exhausted before any source") << ms;
  }

  BoardBudget b(t0, 5000);
  const auto deadline = t0 + milliseconds(4000);
  EXPECT_EQ(b.admit_unlabelled(t0), deadline);
  // The unlabelled admission above succeeded, yet the text still names no source, because that
  // call stores no label.
  EXPECT_EQ(b.not_read_text(), "not-read: board budget exhausted before any source");
  EXPECT_EQ(b.admit("agents claim list", t0), deadline);
  // Every admitted source gets the same deadline, however late it starts.
  EXPECT_EQ(b.admit("truth probe", deadline - milliseconds(1)), deadline);
  // Admission fails at the deadline itself, and a refused label must not replace the last admitted
  // one, hence "truth probe" below.
  EXPECT_FALSE(b.admit("needs journal", deadline));
  EXPECT_FALSE(b.admit_unlabelled(deadline));
  EXPECT_EQ(b.not_read_text(), "not-read: board budget exhausted after truth probe");
  const SourceRead refused = b.not_read();
  EXPECT_EQ(refused.error, "not-read: board budget exhausted after truth probe");
  EXPECT_TRUE(refused.truncated);
  EXPECT_FALSE(refused.value);

  // A budget the clock cannot hold admits nothing instead of wrapping.
  BoardBudget huge(t0, UINT64_MAX);
  // UINT64_MAX milliseconds is more than the clock's duration can hold, so the constructor returns
  // before it sets a deadline.
  EXPECT_FALSE(huge.admit("x", t0));
}

TEST(SourceEntry, OkTruncatedAndErrorInThatOrder) {
  // Comparing the dumped text rather than single fields pins the key order as well as the values.
  EXPECT_EQ(json_text::compact_dumps(source_entry(SourceRead::read(Json::array()), false)),
            R"({"ok":true,"truncated":false,"error":""})");
  EXPECT_EQ(json_text::compact_dumps(source_entry(SourceRead::failed("gh: exit 1", true), true)),
            R"({"ok":false,"truncated":true,"error":"gh: exit 1"})");
}

TEST(JsonReaders, StringsIntegersAndTruth) {
  const Json row = *json_text::parse(R"({"a":"x","n":3,"z":null})");
  EXPECT_EQ(s_str(row, "a"), "x");
  EXPECT_FALSE(s_str(row, "n"));
  EXPECT_FALSE(s_str(row, "missing"));
  EXPECT_FALSE(s_str(Json::array({"a"}), "a"));

  // Text may carry one sign and then digits only. A second sign, a leading space or a value one
  // past INT64_MAX gives 0, as do fractions, booleans, null and arrays.
  const struct {
    const char* value;
    std::int64_t n;
  } ints[] = {
      {"42", 42},
      {"-7", -7},
      {R"("+42")", 42},
      {R"("-42")", -42},
      {R"("4x2")", 0},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("+-5")", 0},
      {R"("--5")", 0},
      {R"(" 5")", 0},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("9223372036854775808")", 0},
      {R"("-9223372036854775808")", INT64_MIN},
      {"4.5", 0},
      {"18446744073709551615", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(as_int(*json_text::parse(c.value)), c.n) << c.value;

  // Only emptiness counts for texts and containers, so the text "0" and the array [0] are true
  // although the number 0 is false.
  const struct {
    const char* value;
    bool truth;
  } truths[] = {
      {R"("")", false}, {"[]", false},  {"{}", false},        {"0", false},  {"null", false},
      {"false", false}, {"0.0", false}, {R"("0")", true},     {"[0]", true}, {"true", true},
      {"-1", true},     {"0.5", true},  {R"({"a":0})", true},
  };
  for (const auto& c : truths) EXPECT_EQ(truthy(*json_text::parse(c.value)), c.truth) << c.value;
}

}  // namespace
}  // namespace jiv::org_board
