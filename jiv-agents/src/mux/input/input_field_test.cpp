/*
 * Drives the field with raw bytes as a terminal would send them and checks the text, cursor and
 * events afterwards. The table sets the text and cursor directly, then feeds the reads one by one;
 * the last two tests cover the popup row and a direct insert.
 */
#include "mux/input/input_field.h"

#include <gtest/gtest.h>

namespace jiv::client::input_field {
namespace {

using Events = std::vector<FieldEvent>;
const FieldEvent cancel{FieldEvent::Kind::Cancel, {}};
FieldEvent submit(std::string t) { return {FieldEvent::Kind::Submit, std::move(t)}; }

struct Case {
  const char* name;
  std::string text;
  size_t cursor;
  // Each string is one call of feed; an empty one is the flush, as in the lone escape case.
  std::vector<std::string> reads;
  std::string want_text;
  size_t want_cursor;
  Events want_events;
  size_t max = 256;
};

TEST(InputField, EditsTable) {
  const std::string e_acute = "\u00e9";
  // The escape then b case splits its literal because a hex escape takes in as many hex digits as
  // follow, and b is one. In the three-byte case two steps left from 3 reach 1, so the backspace
  // removes the a and leaves the cursor at 0. In the home and end case x goes in at 0 and y after
  // the last character, giving a cursor of 5.
  const std::vector<Case> cases = {
      {"enter trims what it submits", "  abc  ", 7, {"\r"}, "  abc  ", 7, {submit("abc")}},
      {"line feed submits too", "x", 1, {"\n"}, "x", 1, {submit("x")}},
      {"paste drops line breaks", "", 0, {"\x1b[200~a\r\nb\x1b[201~"}, "ab", 2, {}},
      {"paste stops at the limit", std::string(250, 'a'), 250, {"\x1b[200~0123456789\x1b[201~"},
       std::string(250, 'a') + "012345", 256, {}},
      {"backspace at 0", "ab", 0, {"\x7f"}, "ab", 0, {}},
      {"right at the end", "ab", 2, {"\x1b[C"}, "ab", 2, {}},
      {"a three-byte character is one step", "a\u20acb", 3, {"\x1b[D\x1b[D\x7f"}, "\u20acb", 0, {}},
      {"split character inserted once", "", 0, {"\xc3", "\xa9"}, e_acute, 1, {}},
      {"escape then x y", "", 0, {"\x1bxy"}, "xy", 2, {cancel}},
      {"escape then b is word left", "ab cd", 5, {"\x1b" "b"}, "ab cd", 3, {}},
      {"lone escape waits for the flush", "q", 1, {"\x1b", ""}, "q", 1, {cancel}},
      {"keys after a submit still apply", "a", 1, {"\rb"}, "ab", 2, {submit("a")}},
      {"delete word after punctuation", "foo.", 4, {"\x1b\x7f"}, "foo.", 4, {}},
      {"delete word takes the space before it", "foo bar", 7, {"\x1b\x7f"}, "foo", 3, {}},
      {"ctrl u", "abc", 2, {"\x15"}, "c", 0, {}},
      {"ctrl a and e are dropped", "abc", 1, {"\x01\x05"}, "abc", 1, {}},
      {"home and end", "abc", 1, {"\x1b[H", "x", "\x1b[F", "y"}, "xabcy", 5, {}},
      {"word right", "ab cd", 0, {"\x1b[1;3C"}, "ab cd", 2, {}},
      {"ignored keys", "ab", 1, {"\t\x1b[Z\x1b[A\x0f"}, "ab", 1, {}},
  };
  for (const auto& c : cases) {
    InputField f("hint", c.max);
    f.text = c.text;
    f.cursor = c.cursor;
    // Events are gathered over all reads of a case, so the comparison covers their order across
    // reads too.
    Events got;
    for (const auto& r : c.reads) {
      auto e = f.feed(r);
      got.insert(got.end(), e.begin(), e.end());
    }
    EXPECT_EQ(f.text, c.want_text) << c.name;
    EXPECT_EQ(f.cursor, c.want_cursor) << c.name;
    EXPECT_EQ(got, c.want_events) << c.name;
  }
}

TEST(InputField, RowCarriesCursorLabelTextAndHint) {
  InputField f("name, indexed(n) or #rrggbb", 256);
  // The left arrow moves the cursor from 2 to 1, so the row shows a cursor that differs from the
  // text length.
  f.feed("ab\x1b[D");
  EXPECT_EQ(f.row("colour"), (popup::PopupRow{popup::Input{1, "colour", "ab", "name, indexed(n) or #rrggbb"}}));
}

TEST(InputField, InsertPrefillsUpToTheLimit) {
  InputField f("path", 4);
  f.insert("ab\u00e9cd");
  // The accented letter is two bytes but counts as one character, so c still fits as the fourth
  // and d is dropped.
  EXPECT_EQ(f.text, "ab\u00e9c");
  EXPECT_EQ(f.cursor, 4u);
}

}  // namespace
}  // namespace jiv::client::input_field
