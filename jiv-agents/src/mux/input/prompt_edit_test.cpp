/*
 * Checks the key decoder, the word rules, the prompt operations and the wrapping, mostly through
 * tables of inputs and expected results. Decoder cases feed a list of reads through one state and
 * compare the joined keys. Editing cases compare the whole prompt value, so an unexpected change
 * of cursor or revision fails as well as wrong text. Failure messages carry the case name or text
 * in the table tests.
 */
#include "mux/input/prompt_edit.h"

#include <gtest/gtest.h>

#include <functional>

namespace jiv::client::agent_launcher {
namespace {

using K = LKey::Kind;
using Keys = std::vector<LKey>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of LKey itself. Inside the unnamed namespace it would not be found, which is why that one is
// closed and reopened around it.
void PrintTo(const LKey& key, std::ostream* os) {
  *os << "LKey(" << static_cast<int>(key.kind) << ", U+" << std::hex << static_cast<uint32_t>(key.ch) << std::dec
      << ", \"" << key.text << "\")";
}

namespace {

LKey k(K kind) { return LKey::of(kind); }
LKey ch(char32_t c) { return LKey::character(c); }

// Every read decoded with the read-complete flag set, as the composer does.
Keys decode(std::vector<std::string> reads, LauncherEsc* keep = nullptr) {
  // One state serves all reads of a call, so a sequence begun in one read can finish in the next,
  // while separate calls start fresh.
  LauncherEsc local;
  LauncherEsc& st = keep ? *keep : local;
  Keys out;
  for (const auto& r : reads) {
    // With the flag set, a read that ends in a bare ESC yields the Esc key. The split cases
    // therefore break after ESC [ or later.
    auto got = st.fold_carry(r, true);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(PromptDecoder, ReadsTable) {
  struct Case {
    const char* name;
    // Each string is one read, so a comma between strings marks a read boundary.
    std::vector<std::string> reads;
    Keys want;
  };
  // Some literals are written in two pieces because a hex escape takes in every hex digit after
  // it: "\x1b" followed directly by b or f would be read as one longer number.
  const std::vector<Case> cases = {
      {"lone escape", {"\x1b"}, {k(K::Esc)}},
      {"escape and bracket split", {"\x1b[", "A"}, {k(K::Up)}},
      {"arrow split inside", {"\x1b[", "1;3", "C"}, {k(K::WordRight)}},
      {"alt right", {"\x1b[1;3C"}, {k(K::WordRight)}},
      {"option left", {"\x1b[1;4D"}, {k(K::WordLeft)}},
      {"ctrl right is a plain arrow", {"\x1b[1;5C"}, {k(K::Right)}},
      {"ss3 arrow", {"\x1bOB"}, {k(K::Down)}},
      {"escape then x", {"\x1bx"}, {k(K::Esc), ch('x')}},
      {"escape escape", {"\x1b\x1b"}, {k(K::Esc), k(K::Esc)}},
      {"alt b and f", {"\x1b" "b\x1b" "f"}, {k(K::WordLeft), k(K::WordRight)}},
      {"alt backspace", {"\x1b\x7f"}, {k(K::KillWord)}},
      {"kitty alt backspace", {"\x1b[127;3u"}, {k(K::KillWord)}},
      {"shift enter", {"\x1b[13;2u\x1b[13;6u"}, {k(K::ShiftEnter), k(K::ShiftEnter)}},
      {"home end", {"\x1bOH\x1b[F"}, {k(K::Home), k(K::End)}},
      {"back tab", {"\x1b[Z"}, {k(K::BackTab)}},
      {"delete key dropped", {"\x1b[3~" "a"}, {ch('a')}},
      {"controls",
       {"\r\n\t\x08\x7f\x0f\x15"},
       {k(K::Enter), k(K::CtrlJ), k(K::Tab), k(K::Backspace), k(K::Backspace), k(K::CtrlO), k(K::KillLine)}},
      {"ctrl a and e dropped", {"\x01\x05z"}, {ch('z')}},
      {"utf8 split", {"\xc3", "\xa9"}, {ch(U'\u00e9')}},
      {"three-byte character", {"\xe2\x82\xac"}, {ch(U'\u20ac')}},
      {"invalid utf8 dropped", {"\xff" "a"}, {ch('a')}},
      {"paste keeps newlines", {"\x1b[200~", "a\nb", "\x1b[201~"}, {LKey::paste("a\nb")}},
      {"paste with invalid bytes", {"\x1b[200~x\xffy\x1b[201~"}, {LKey::paste("x\xef\xbf\xbdy")}},
      {"paste end split", {"\x1b[200~hi\x1b[2", "01~q"}, {LKey::paste("hi"), ch('q')}},
      {"control inside a sequence", {"\x1b[1\x0dz"}, {k(K::Enter), ch('z')}},
      {"escape inside a sequence is text", {"\x1b[1\x1b"}, {ch(U'\x1b')}},
      {"over-long sequence cut", {"\x1b[" + std::string(14, '1') + "99A"}, {ch('9'), ch('A')}},
  };
  // In the over-long case ESC, [ and fourteen 1s fill the 16 bytes. The first 9 discards the
  // sequence and itself, so the second 9 and the A arrive as typed characters.
  for (const auto& c : cases) EXPECT_EQ(decode(c.reads), c.want) << c.name;
}

// Covers both ways out of a held ESC: a following "[A" turns it into Up, and an empty read with
// the flag set releases it as Esc.
TEST(PromptDecoder, LoneEscapeWaitsWhenTheReadIsNotComplete) {
  LauncherEsc st;
  EXPECT_TRUE(st.fold_carry("\x1b", false).empty());
  EXPECT_EQ(st.pending_escape, "\x1b");
  EXPECT_EQ(st.fold_carry("[A", false), Keys{k(K::Up)});
  EXPECT_TRUE(st.fold_carry("\x1b", false).empty());
  EXPECT_EQ(st.fold_carry("", true), Keys{k(K::Esc)});
  EXPECT_TRUE(st.pending_escape.empty());
}

TEST(PromptDecoder, PasteIsBoundedAndTheRestIsTyped) {
  LauncherEsc st;
  const std::string big(kMaxPaste, 'p');
  // The paste closes after exactly kMaxPaste bytes although no end marker came. The x and y behind
  // it are then typed, which makes three keys.
  auto got = st.fold_carry("\x1b[200~" + big + "xy", true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], LKey::paste(big));
  EXPECT_EQ(got[1], ch('x'));
  EXPECT_FALSE(st.paste_buffer);
}

std::u32string u(std::string_view s) { return to_chars(s); }

TEST(PromptWords, RunsTable) {
  struct Case {
    const char* text;
    // Lengths are in characters: a word move backward, a word move forward, and a word deletion,
    // each over the whole text.
    size_t back, fwd, kill;
  };
  // Moves and deletions differ around spaces: "  abc" gives 3 for a move back but 3 + 2 = 5 for a
  // deletion, and "a_b1 " gives 1 + 4 = 5 against 1. U+3000 counts as one space character.
  const std::vector<Case> cases = {
      {"hello world", 5, 5, 6},
      {"hello world ", 6, 5, 1},
      {"foo.", 0, 3, 0},
      {"  abc", 3, 5, 5},
      {"a_b1 ", 5, 4, 1},
      {"über größe", 5, 4, 6},
      {"x\u3000y", 1, 1, 2},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = u(c.text);
    EXPECT_EQ(word_run(s, true), c.back) << c.text;
    EXPECT_EQ(word_run(s, false), c.fwd) << c.text;
    EXPECT_EQ(word_kill_run(s), c.kill) << c.text;
  }
}

// The revision starts at 0. An expected value built with this helper thus also states that the
// operation left the revision alone, while the brace-built ones expect 1.
PromptText at(std::string text, size_t cursor) { return PromptText{std::move(text), cursor, 0}; }

TEST(PromptEditing, OperationsTable) {
  struct Case {
    const char* name;
    PromptText before;
    // Operations that need a further argument are wrapped in lambdas to fit this one signature.
    std::function<void(PromptText&)> op;
    PromptText after;
  };
  const std::vector<Case> cases = {
      {"kill word", at("hello world", 11), kill_to_word_start, {"hello", 5, 1}},
      {"kill trailing space first", at("hello world ", 12), kill_to_word_start, {"hello world", 11, 1}},
      {"kill after punctuation does nothing", at("foo.", 4), kill_to_word_start, at("foo.", 4)},
      {"word left after punctuation does nothing", at("foo.", 4), move_word_left, at("foo.", 4)},
      {"word left", at("ab cd  ", 7), move_word_left, at("ab cd  ", 3)},
      {"word right", at("ab  cd.x", 2), move_word_right, at("ab  cd.x", 6)},
      {"backspace at 0", at("ab", 0), backspace, at("ab", 0)},
      {"backspace a wide character", at("a\u00e9b", 2), backspace, {"ab", 1, 1}},
      {"insert in the middle", at("ac", 1), [](PromptText& p) { insert_char(p, U'\u20ac'); }, {"a\u20acc", 2, 1}},
      {"kill line at line start", at("ab\ncd", 3), kill_to_line_start, at("ab\ncd", 3)},
      {"kill line", at("ab\ncd", 5), kill_to_line_start, {"ab\n", 3, 1}},
      {"line start", at("ab\ncd", 4), move_line_start, at("ab\ncd", 3)},
      {"line end", at("ab\ncd\nef", 3), move_line_end, at("ab\ncd\nef", 5)},
      {"right at end", at("ab", 2), move_right, at("ab", 2)},
      {"left at 0", at("ab", 0), move_left, at("ab", 0)},
      {"down into a shorter line", at("abcdefgh\nxyz", 7), [](PromptText& p) { move_up_down(p, 1); }, at("abcdefgh\nxyz", 12)},
      {"down from the last line", at("ab\ncd", 4), [](PromptText& p) { move_up_down(p, 1); }, at("ab\ncd", 4)},
      {"up keeps the column", at("abc\nde", 5), [](PromptText& p) { move_up_down(p, -1); }, at("abc\nde", 1)},
      {"up from the first line", at("abc", 2), [](PromptText& p) { move_up_down(p, -1); }, at("abc", 2)},
      {"cut trailing word", at("run tests now", 2), cut_trailing_word, at("run tests ", 10)},
      {"cut without a trailing word", at("run ", 1), cut_trailing_word, at("run ", 1)},
  };
  for (const auto& c : cases) {
    // The operation changes its argument, so it works on a copy of the constant case.
    PromptText p = c.before;
    c.op(p);
    EXPECT_EQ(p, c.after) << c.name;
  }
}

TEST(PromptEditing, TrailingWord) {
  EXPECT_EQ(trailing_word("fix the bug"), std::optional<std::string_view>("bug"));
  // Without any white space the start stays at 0 and the whole text is the word.
  EXPECT_EQ(trailing_word("solo"), std::optional<std::string_view>("solo"));
  EXPECT_FALSE(trailing_word("ends "));
  EXPECT_FALSE(trailing_word(""));
}

TEST(PromptWrap, RowsAndCursor) {
  using Rows = std::vector<WrappedRow>;
  EXPECT_EQ(wrap_message("abcdef", 3), (Rows{{0, "abc"}, {3, "def"}}));
  // The newline at index 2 closes the first row, and the empty row after it begins at 3.
  EXPECT_EQ(wrap_message("ab\n", 5), (Rows{{0, "ab"}, {3, ""}}));
  EXPECT_EQ(wrap_message("", 4), (Rows{{0, ""}}));
  EXPECT_EQ(wrap_message("ab", 0), (Rows{{0, "a"}, {1, "b"}}));
  // Each character is two columns wide and exceeds the width of 1, yet no empty row appears before
  // it.
  EXPECT_EQ(wrap_message("\u4e2d\u6587", 1), (Rows{{0, "\u4e2d"}, {1, "\u6587"}}));
  // After the a one column is left, too few for the wide character; that one then fills its row
  // and pushes the b on.
  EXPECT_EQ(wrap_message("a\u4e2db", 2), (Rows{{0, "a"}, {1, "\u4e2d"}, {2, "b"}}));

  using RC = std::pair<size_t, size_t>;
  // Index 3 is both the end of the first row and the start of the second; at a soft break the
  // second wins.
  EXPECT_EQ(wrapped_cursor("abcdef", 3, 3), RC(1, 0));
  // Here the cursor stands on the newline, so it stays at the end of its row.
  EXPECT_EQ(wrapped_cursor("ab\ncd", 2, 5), RC(0, 2));
  // At the end of the text no next row exists, so the column may equal the row length.
  EXPECT_EQ(wrapped_cursor("abcdef", 6, 3), RC(1, 3));
  EXPECT_EQ(wrapped_cursor("ab\n", 3, 5), RC(1, 0));
}

}  // namespace
}  // namespace jiv::client::agent_launcher
