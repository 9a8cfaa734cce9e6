#pragma once
// The prompt text every editor of the client shares: a multi-line text with a
// character cursor and a change counter, its editing and cursor operations, the
// word rules of word moves and word deletion, the wrap of the text into display
// rows, and the decoder that turns the raw bytes of one terminal read into
// editing keys. The decoder carries unfinished escape sequences, characters and
// bracketed pastes over to the next read, so it never waits for more input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::client::agent_launcher {

/// One decoded editing key.
struct LKey {
  enum class Kind : uint8_t {
    Esc, Enter, CtrlJ, Tab, BackTab, Backspace, KillLine, KillWord, ShiftEnter, CtrlO, Left, Right, Up, Down, Home,
    End, WordLeft, WordRight, Char, Paste
  };
  Kind kind = Kind::Esc;
  char32_t ch = 0;    ///< Char
  std::string text;   ///< Paste, in UTF-8

  static LKey of(Kind k) { return LKey{k, 0, {}}; }
  static LKey character(char32_t c) { return LKey{Kind::Char, c, {}}; }
  static LKey paste(std::string t) { return LKey{Kind::Paste, 0, std::move(t)}; }
  bool operator==(const LKey&) const = default;
};

/// The decoder's state between reads; a fresh value when the editor opens.
struct LauncherEsc {
  std::string pending_escape;               ///< empty, or ESC and at most 15 more bytes
  std::string pending_utf8;                 ///< an unfinished character
  std::optional<std::string> paste_buffer;  ///< an open bracketed paste

  /// The keys of one read, in input order. With `read_complete`, an ESC left
  /// alone at the end of the read is the Esc key at once.
  std::vector<LKey> fold_carry(std::string_view bytes, bool read_complete);
};

/// The longest pending escape sequence and the longest paste kept.
inline constexpr size_t kMaxEscape = 16;
inline constexpr size_t kMaxPaste = 16384;

/// Unicode White_Space.
bool is_space(char32_t c);
/// A Unicode letter or number, or "_".
bool is_word_char(char32_t c);

/// Characters a word move covers: backward, the white space ending the slice and
/// the word before it; forward, the white space starting it and the word after.
size_t word_run(std::u32string_view chars, bool backward);
/// Characters a word deletion covers: the word ending the slice, then the white
/// space before it.
size_t word_kill_run(std::u32string_view chars);

/// The text's characters (invalid bytes as U+FFFD) and back.
std::u32string to_chars(std::string_view utf8);
std::string to_utf8(std::u32string_view chars);
/// The character count of a UTF-8 text.
size_t char_count(std::string_view utf8);
/// The byte offset of character `index` (the size at or past the end).
size_t byte_offset(std::string_view utf8, size_t index);

/// A multi-line prompt with its cursor (in characters) and change counter.
struct PromptText {
  std::string prompt;
  size_t cursor = 0;
  uint64_t revision = 0;
  bool operator==(const PromptText&) const = default;
};

void insert_char(PromptText& p, char32_t c);
void backspace(PromptText& p);
void move_left(PromptText& p);
void move_right(PromptText& p);
/// Moves to the same column of the logical line `delta` away; nothing when there is none.
void move_up_down(PromptText& p, int delta);
void move_line_start(PromptText& p);
void move_line_end(PromptText& p);
void move_word_left(PromptText& p);
void move_word_right(PromptText& p);
void kill_to_line_start(PromptText& p);
void kill_to_word_start(PromptText& p);

/// What follows the text's last white space; none when that is empty.
std::optional<std::string_view> trailing_word(std::string_view text);
/// Drops the trailing word and puts the cursor at the end; the revision stays.
void cut_trailing_word(PromptText& p);

/// One display row: the index of its first character and its text.
using WrappedRow = std::pair<size_t, std::string>;
/// The text broken into rows of at most `width` columns (0 is 1), at newlines and
/// between characters.
std::vector<WrappedRow> wrap_message(std::string_view text, size_t width);
/// The (row, column in characters) where the cursor shows in the wrapped text.
std::pair<size_t, size_t> wrapped_cursor(std::string_view text, size_t cursor, size_t width);

}  // namespace jiv::client::agent_launcher
