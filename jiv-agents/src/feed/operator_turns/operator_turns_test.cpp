/*
 * Checks the queue's helper functions on in-memory values, without touching a transcript or
 * capture directory. They follow the order in which a scan's data is shaped: bytes to lines,
 * stored JSON to turns, acknowledged ids removed, then excerpts and stand-down flags added and
 * filtered.
 */
#include "feed/operator_turns/operator_turns.h"

#include <gtest/gtest.h>

namespace jiv::operator_turns {
namespace {

TEST(QueuePieces, LinesKeepTheirEmptySlices) {
  // The slice count is one more than the number of line feeds, so empty input still gives one
  // empty slice.
  struct Case {
    std::string bytes;
    std::vector<std::string_view> want;
  } cases[] = {
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b", ""}},
      {"", {""}},
      {"\n\n", {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(queue_lines(c.bytes), c.want) << c.bytes;
}

TEST(QueuePieces, StoredTurnsAndTheAcknowledgedDrop) {
  // Only a string `turn_id` is required. The integer 5 becomes 5.0, while "soon" and the text 3
  // fall back to none and an empty string without losing turn b. Repeated ids are kept at this
  // stage.
  const auto state = OJson::parse(R"([{"turn_id":"a","ts_epoch":5,"text":"x"},{"turn_id":7},{"no":"id"},"bare",
      {"turn_id":"b","ts_epoch":"soon","text":3},{"turn_id":"a","ts_epoch":1.5}])");
  const auto turns = stored_turns_of(state);
  EXPECT_EQ(turns, (std::vector<StoredTurn>{{"a", 5.0, "x"}, {"b", std::nullopt, ""}, {"a", 1.5, ""}}));
  EXPECT_TRUE(stored_turns_of(OJson::object()).empty());
  EXPECT_EQ(drop_acknowledged(turns, {}), turns);
  EXPECT_EQ(drop_acknowledged(turns, {"a"}), (std::vector<StoredTurn>{{"b", std::nullopt, ""}}))
      << "every turn of the id goes";
  EXPECT_EQ(drop_acknowledged(turns, {"b", "zz"}), (std::vector<StoredTurn>{{"a", 5.0, "x"}, {"a", 1.5, ""}}));
}

TEST(QueuePieces, ExcerptsCollapseBlanksAndCutAt160) {
  // No-break and em spaces count as blanks too. Two runs of 80 with a space make 161 characters,
  // so 80 + 1 + 78 = 159 remain before the ellipsis.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"  a \n\t b\u00a0\u2003c  ", "a b c"},
      {"", ""},
      {std::string(160, 'x'), std::string(160, 'x')},
      {std::string(161, 'x'), std::string(159, 'x') + "\u2026"},
      {std::string(80, 'y') + " " + std::string(80, 'y'), std::string(80, 'y') + " " + std::string(78, 'y') + "\u2026"},
      {[] {
         // Each character here takes two bytes in UTF-8, so this is 322 bytes but 161 characters:
         // the limit counts characters, and a cut never splits one.
         std::string s;
         for (int i = 0; i < 161; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 159; ++i) s += "\u00e9";
         return s + "\u2026";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.text), c.want) << c.text;
}

TEST(QueuePieces, TheStandDownPattern) {
  // Letter case is ignored, and a hyphen, underscore or space may separate the words, but
  // "standdown" has no separator and fails. Three words between "compacted" and "diminish" still
  // match; four do not.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Standing-down now", true},  {"please stop the lead", true},     {"the compaction has degraded", true},
      {"standdown", false},         {"STAND DOWN", true},                {"Stepping-down soon", true},
      {"step_down", true},          {"you overstay", true},             {"end your lead", true},
      {"compacted a b c diminish", true}, {"compacted a b c d diminish", false}, {"keep working", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stand_down(c.text), c.want) << c.text;
  EXPECT_EQ(&stand_down_re(), &stand_down_re()) << "compiled once";
}

TEST(QueuePieces, PayloadAndPendingStandDowns) {
  const std::vector<StoredTurn> turns{{"t1", 1.0, "keep going"}, {"t2", std::nullopt, "OK,  Standing down   now"},
                                      {"t3", 2.0, "Step Down please"}};
  const auto payload = payload_turns(turns);
  ASSERT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload[1].excerpt, "OK, Standing down now");
  EXPECT_TRUE(payload[1].stand_down);
  EXPECT_FALSE(payload[0].stand_down);
  // The filter keeps queue order and hands on the collapsed excerpt, not the typed text. A turn
  // without a time, such as t2, is still included.
  EXPECT_EQ(pending_stand_downs(payload),
            (std::vector<PendingTurn>{{"t2", "OK, Standing down now"}, {"t3", "Step Down please"}}));
}

TEST(QueuePieces, TheOutcomeListAndBareIds) {
  EXPECT_EQ(invalid_outcome_message("no\"pe"),
            "invalid --outcome \"no\\\"pe\". Must be nothing or law:<ref>, capture:<ref>, node:<ref>, answer:<ref>");
  for (std::string_view id : {"s1", "a.b", "0f0e-11"}) EXPECT_TRUE(is_bare_id(id)) << id;
  // A single dot is accepted above; two in a row are refused.
  for (std::string_view id : std::vector<std::string_view>{"a..b", "a/b", "a\\b", std::string_view("a\0b", 3), ".."}) EXPECT_FALSE(is_bare_id(id));
}

TEST(QueuePieces, FlagValues) {
  // "--b" has a blank value and "--c" is the last word, so both read as absent, just like "--d".
  const std::vector<std::string> args{"--a", " x ", "--b", "  ", "--a", "second", "--c"};
  EXPECT_EQ(flag_value(args, "--a"), "x") << "the first occurrence, trimmed";
  EXPECT_EQ(flag_value(args, "--b"), std::nullopt);
  EXPECT_EQ(flag_value(args, "--c"), std::nullopt);
  EXPECT_EQ(flag_value(args, "--d"), std::nullopt);
}

}  // namespace
}  // namespace jiv::operator_turns
