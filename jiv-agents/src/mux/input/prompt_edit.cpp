/*
 * Turns raw terminal bytes into editing keys, and edits, measures and wraps a UTF-8 prompt. The
 * decoder takes one byte at a time and lets its carried state choose the reading: an open paste
 * comes first, then a pending escape sequence, then ordinary input. The text operations count the
 * cursor in characters and turn it into a byte offset where they insert or erase a range.
 * Counting, offsets, conversion and wrapping advance by the same lenient decoding, so their
 * indices agree even on invalid bytes. Edits through insertion and range erasure raise the
 * revision; cursor moves leave it alone.
 */
#include "mux/input/prompt_edit.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::client::agent_launcher {

namespace {

using K = LKey::Kind;
constexpr char kEsc = '\x1b';

// Whether a buffer is one whole character, the start of one, or neither.
enum class Utf8State { Whole, Prefix, Invalid };

// Needs at least one byte, since the lead byte is read to learn the length. The two bytes E2 82
// are a Prefix, because E2 calls for three; adding AC makes them Whole.
Utf8State utf8_state(std::string_view b) {
  if (text::valid_utf8(b)) return Utf8State::Whole;
  const auto lead = static_cast<uint8_t>(b[0]);
  size_t need = 0;
  // The second byte is narrowed after four leads: E0 and F0 would otherwise allow overlong forms,
  // ED surrogates, and F4 values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) need = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) need = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) need = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  else return Utf8State::Invalid;
  // With the full length reached and the text still not valid, no further byte can repair it.
  if (b.size() >= need) return Utf8State::Invalid;
  for (size_t i = 1; i < b.size(); ++i) {
    const auto c = static_cast<uint8_t>(b[i]);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return Utf8State::Invalid;
  }
  return Utf8State::Prefix;
}

// Tab, Enter, Backspace and the other controls that have a key are left out of these ranges, and
// so is ESC, which has to survive when it is read as text.
bool is_dropped_control(uint8_t b) {
  return (b >= 0x01 && b <= 0x07) || b == 0x0B || b == 0x0C || b == 0x0E || (b >= 0x10 && b <= 0x14) ||
         (b >= 0x16 && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Takes a finished sequence without its ESC. An empty result means either an unknown sequence,
// which is thereby swallowed, or the start of a paste, which is reported by opening `paste`
// instead of by a key.
std::optional<LKey> match_body(std::string_view body, std::optional<std::string>& paste) {
  if (body == "[200~") {
    paste.emplace();
    return std::nullopt;
  }
  if (body == "[Z") return LKey::of(K::BackTab);
  if (body == "OH" || body == "[H") return LKey::of(K::Home);
  if (body == "OF" || body == "[F") return LKey::of(K::End);
  if (body == "[127;3u") return LKey::of(K::KillWord);
  if (body == "[13;2u" || body == "[13;6u") return LKey::of(K::ShiftEnter);
  if (body.size() < 2) return std::nullopt;
  const char fin = body.back();
  K arrow;
  switch (fin) {
    case 'A': arrow = K::Up; break;
    case 'B': arrow = K::Down; break;
    case 'C': arrow = K::Right; break;
    case 'D': arrow = K::Left; break;
    default: return std::nullopt;
  }
  // The O form takes no parameters: "OB" is Down, while "O1B" yields nothing.
  if (body[0] == 'O') return body.size() == 2 ? std::optional(LKey::of(arrow)) : std::nullopt;
  if (body[0] != '[') return std::nullopt;
  // For "[1;3C" the parameters are "1;3", whose last two characters ";3" select WordRight. With
  // "[1;5C" the ending is not listed, so the plain Right arrow below is returned. "[A" has empty
  // parameters.
  const std::string_view params = body.substr(1, body.size() - 2);
  if ((fin == 'C' || fin == 'D') && params.size() >= 2) {
    const auto mod = params.substr(params.size() - 2);
    if (mod == ";3" || mod == ";4") return LKey::of(fin == 'C' ? K::WordRight : K::WordLeft);
  }
  return LKey::of(arrow);
}

}  // namespace

std::vector<LKey> LauncherEsc::fold_carry(std::string_view bytes, bool read_complete) {
  std::vector<LKey> out;
  // A byte read as ordinary input; `esc_is_text` when it broke off a sequence.
  auto plain = [&](uint8_t b, bool esc_is_text) {
    switch (b) {
      case 0x08:
      case 0x7F: out.push_back(LKey::of(K::Backspace)); return;
      case 0x09: out.push_back(LKey::of(K::Tab)); return;
      case 0x0A: out.push_back(LKey::of(K::CtrlJ)); return;
      case 0x0D: out.push_back(LKey::of(K::Enter)); return;
      case 0x0F: out.push_back(LKey::of(K::CtrlO)); return;
      case 0x15: out.push_back(LKey::of(K::KillLine)); return;
      default: break;
    }
    // An ESC is held back because the next byte decides whether it is a key or opens a sequence.
    // One that broke off a sequence goes on as a character instead.
    if (b == static_cast<uint8_t>(kEsc) && !esc_is_text) {
      pending_escape.assign(1, kEsc);
      return;
    }
    if (is_dropped_control(b)) return;
    // Bytes gather here until they form a character, so C3 at the end of one read and A9 at the
    // start of the next give a single é.
    pending_utf8.push_back(static_cast<char>(b));
    switch (utf8_state(pending_utf8)) {
      case Utf8State::Whole:
        for (char32_t c : to_chars(pending_utf8)) out.push_back(LKey::character(c));
        pending_utf8.clear();
        return;
      case Utf8State::Prefix: return;
      case Utf8State::Invalid: pending_utf8.clear(); return;
    }
  };
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    // Inside a paste nothing is interpreted, so newlines, tabs and ESC bytes are kept as content.
    if (paste_buffer) {
      std::string& p = *paste_buffer;
      p.push_back(ch);
      constexpr std::string_view kEnd = "\x1b[201~";
      // The tail is compared after each byte, which finds an end marker even when it is split over
      // two reads.
      if (p.size() >= kEnd.size() && std::string_view(p).substr(p.size() - kEnd.size()) == kEnd) {
        out.push_back(LKey::paste(text::utf8_lossy(std::string_view(p).substr(0, p.size() - kEnd.size()))));
        paste_buffer.reset();
      } else if (p.size() >= kMaxPaste) {
        // A paste without an end marker is handed out at the size limit and closed; the bytes
        // after it are decoded as typing.
        out.push_back(LKey::paste(text::utf8_lossy(p)));
        paste_buffer.reset();
      }
      continue;
    }
    if (pending_escape.size() == 1) {
      if (ch == 'O' || ch == '[') {
        pending_escape.push_back(ch);
      } else if (ch == 'b' || ch == 'f' || b == 0x7F) {
        pending_escape.clear();
        out.push_back(LKey::of(ch == 'b' ? K::WordLeft : ch == 'f' ? K::WordRight : K::KillWord));
      } else {
        // The held ESC was a key press of its own. The current byte then starts afresh, so a
        // second ESC becomes the new pending one.
        pending_escape.clear();
        out.push_back(LKey::of(K::Esc));
        plain(b, false);
      }
      continue;
    }
    if (!pending_escape.empty()) {
      if (b >= 0x40 && b <= 0x7E) {
        pending_escape.push_back(ch);
        // The body is copied out before the state is cleared, because matching needs it
        // afterwards.
        const std::string body = pending_escape.substr(1);
        pending_escape.clear();
        if (auto k = match_body(body, paste_buffer)) out.push_back(std::move(*k));
      } else if (b >= 0x20 && b <= 0x3F) {
        // A parameter byte that finds 16 bytes pending discards the sequence and is lost with it;
        // the bytes that follow are ordinary input.
        if (pending_escape.size() < kMaxEscape) pending_escape.push_back(ch);
        else pending_escape.clear();
      } else {
        // A control or non-ASCII byte cannot belong to a sequence. It ends the sequence and is
        // read as input itself, unless the sequence was already full, in which case it is dropped
        // too.
        const bool full = pending_escape.size() >= kMaxEscape;
        pending_escape.clear();
        if (!full) plain(b, true);
      }
      continue;
    }
    plain(b, false);
  }
  // Just a bare ESC is settled here. A longer start such as ESC [ stays pending for the next read.
  if (read_complete && !paste_buffer && pending_escape.size() == 1) {
    pending_escape.clear();
    out.push_back(LKey::of(K::Esc));
  }
  return out;
}

bool is_space(char32_t c) { return text::is_unicode_space(c); }

bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

namespace {

// The run of characters matching `pred` that ends at `end` (backward) or starts at `start`.
template <class P>
size_t run_back(std::u32string_view s, size_t end, P pred) {
  size_t n = 0;
  while (n < end && pred(s[end - 1 - n])) ++n;
  return n;
}
template <class P>
size_t run_fwd(std::u32string_view s, size_t start, P pred) {
  size_t n = 0;
  while (start + n < s.size() && pred(s[start + n])) ++n;
  return n;
}

}  // namespace

// Punctuation is neither space nor word, so it stops the run: "foo." covers 0 characters backward
// and 3 forward.
size_t word_run(std::u32string_view chars, bool backward) {
  if (backward) {
    const size_t ws = run_back(chars, chars.size(), is_space);
    return ws + run_back(chars, chars.size() - ws, is_word_char);
  }
  const size_t ws = run_fwd(chars, 0, is_space);
  return ws + run_fwd(chars, ws, is_word_char);
}

// The order is the reverse of a word move: "hello world" covers 5 + 1 = 6 characters, but "hello
// world " has no word at its end and covers just the one space.
size_t word_kill_run(std::u32string_view chars) {
  const size_t word = run_back(chars, chars.size(), is_word_char);
  return word + run_back(chars, chars.size() - word, is_space);
}

std::u32string to_chars(std::string_view utf8) {
  std::u32string out;
  // The byte count is an upper bound, as a character takes at least one byte.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto cp = text::decode_lenient(utf8, i);
    out.push_back(cp.valid ? cp.cp : U'\uFFFD');
    i += cp.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) text::append_utf8(out, c);
  return out;
}

size_t char_count(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n) i += text::decode_lenient(utf8, i).len;
  return n;
}

size_t byte_offset(std::string_view utf8, size_t index) {
  size_t i = 0;
  for (size_t n = 0; n < index && i < utf8.size(); ++n) i += text::decode_lenient(utf8, i).len;
  return i;
}

namespace {

// Removes the characters [from, to) and leaves the cursor at `from`.
void erase_chars(PromptText& p, size_t from, size_t to) {
  // Both offsets are taken before the erase, which would shift the second. In "aéb", characters 1
  // to 2 are bytes 1 to 3, so two bytes go.
  const size_t a = byte_offset(p.prompt, from);
  const size_t b = byte_offset(p.prompt, to);
  p.prompt.erase(a, b - a);
  p.cursor = from;
  ++p.revision;
}

// The character index just after the last newline before the cursor, or 0.
size_t line_start(const std::u32string& s, size_t cursor) {
  // The search starts one before the cursor because a newline at the cursor ends the current line.
  // In "ab\ncd", cursor 2 gives 0 and cursor 3 gives 3. Cursor 0 is handled apart, since
  // subtracting one would wrap around.
  const size_t at = s.rfind(U'\n', cursor == 0 ? 0 : cursor - 1);
  return cursor == 0 || at == std::u32string::npos ? 0 : at + 1;
}

}  // namespace

void insert_char(PromptText& p, char32_t c) {
  std::string enc;
  text::append_utf8(enc, c);
  p.prompt.insert(byte_offset(p.prompt, p.cursor), enc);
  ++p.cursor;
  ++p.revision;
}

void backspace(PromptText& p) {
  if (p.cursor == 0) return;
  erase_chars(p, p.cursor - 1, p.cursor);
}

void move_left(PromptText& p) {
  if (p.cursor > 0) --p.cursor;
}

void move_right(PromptText& p) { p.cursor = std::min(p.cursor + 1, char_count(p.prompt)); }

void move_line_start(PromptText& p) { p.cursor = line_start(to_chars(p.prompt), p.cursor); }

void move_line_end(PromptText& p) {
  const auto s = to_chars(p.prompt);
  // A cursor already on the newline is found at once and stays.
  const size_t at = s.find(U'\n', std::min(p.cursor, s.size()));
  p.cursor = at == std::u32string::npos ? s.size() : at;
}

void move_up_down(PromptText& p, int delta) {
  const auto s = to_chars(p.prompt);
  const size_t cur = std::min(p.cursor, s.size());
  const size_t line = static_cast<size_t>(std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cur), U'\n'));
  // The column is taken from the cursor on each call and not remembered, so passing through a
  // short line shortens it for later moves.
  const size_t column = cur - line_start(s, cur);
  // Starting with one entry gives an empty text one line, and a trailing newline one more empty
  // line.
  std::vector<size_t> lengths{0};
  for (char32_t c : s) {
    if (c == U'\n') lengths.push_back(0);
    else ++lengths.back();
  }
  const auto target = static_cast<long long>(line) + delta;
  if (target < 0 || target >= static_cast<long long>(lengths.size())) return;
  size_t at = 0;
  // The extra 1 is the newline after each skipped line. Going down from 7 in "abcdefgh\nxyz"
  // starts the target at 8 + 1 = 9, and column 7 is cut to 3, giving 12.
  for (long long i = 0; i < target; ++i) at += lengths[static_cast<size_t>(i)] + 1;
  p.cursor = at + std::min(column, lengths[static_cast<size_t>(target)]);
}

void move_word_left(PromptText& p) {
  const auto s = to_chars(p.prompt);
  const size_t cur = std::min(p.cursor, s.size());
  p.cursor = cur - word_run(std::u32string_view(s).substr(0, cur), true);
}

void move_word_right(PromptText& p) {
  const auto s = to_chars(p.prompt);
  const size_t cur = std::min(p.cursor, s.size());
  p.cursor = cur + word_run(std::u32string_view(s).substr(cur), false);
}

void kill_to_line_start(PromptText& p) {
  const auto s = to_chars(p.prompt);
  const size_t cur = std::min(p.cursor, s.size());
  const size_t start = line_start(s, cur);
  // At a line start nothing is erased: the newline before it stays and the revision does not
  // change.
  if (start != cur) erase_chars(p, start, cur);
}

void kill_to_word_start(PromptText& p) {
  const auto s = to_chars(p.prompt);
  const size_t cur = std::min(p.cursor, s.size());
  const size_t n = word_kill_run(std::u32string_view(s).substr(0, cur));
  if (n != 0) erase_chars(p, cur - n, cur);
}

// The result is a view into the argument and lives no longer than that text.
std::optional<std::string_view> trailing_word(std::string_view t) {
  size_t start = 0;
  for (size_t i = 0; i < t.size();) {
    const auto cp = text::decode_lenient(t, i);
    i += cp.len;
    if (cp.valid && is_space(cp.cp)) start = i;
  }
  if (start == t.size()) return std::nullopt;
  return t.substr(start);
}

void cut_trailing_word(PromptText& p) {
  const auto w = trailing_word(p.prompt);
  // Without a trailing word the cursor keeps its place too.
  if (!w) return;
  p.prompt.resize(p.prompt.size() - w->size());
  p.cursor = char_count(p.prompt);
}

std::vector<WrappedRow> wrap_message(std::string_view t, size_t width) {
  const size_t w = width == 0 ? 1 : width;
  std::vector<WrappedRow> rows;
  WrappedRow row{0, {}};
  size_t sum = 0, index = 0, chars_in_row = 0;
  for (size_t i = 0; i < t.size(); ++index) {
    const auto cp = text::decode_lenient(t, i);
    const std::string_view bytes = t.substr(i, cp.len);
    i += cp.len;
    // The newline belongs to no row; the next row starts one character after it.
    if (cp.cp == U'\n') {
      rows.push_back(std::move(row));
      row = {index + 1, {}};
      sum = chars_in_row = 0;
      continue;
    }
    const char32_t c = cp.valid ? cp.cp : U'\uFFFD';
    size_t cw;
    if (c >= 0x20 && c <= 0x7E) cw = 1;
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) cw = 0;
    else cw = static_cast<size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(c))));
    // The second condition keeps an empty row from being pushed when a single character is wider
    // than the whole width; that character gets a row to itself.
    if (sum + cw > w && chars_in_row > 0) {
      rows.push_back(std::move(row));
      row = {index, {}};
      sum = chars_in_row = 0;
    }
    // The original bytes are kept, even where an invalid one was measured as U+FFFD.
    row.second.append(bytes);
    sum += cw;
    ++chars_in_row;
  }
  // The last row is pushed even when empty, so there is at least one row, which the cursor lookup
  // relies on.
  rows.push_back(std::move(row));
  return rows;
}

std::pair<size_t, size_t> wrapped_cursor(std::string_view t, size_t cursor, size_t width) {
  const auto rows = wrap_message(t, width);
  const auto chars = to_chars(t);
  for (size_t r = 0; r < rows.size(); ++r) {
    const size_t s = rows[r].first, c = char_count(rows[r].second);
    // A cursor on a soft break falls through to the next row, where its character is shown.
    if (cursor < s + c) return {r, cursor - s};
    // Before a newline the cursor stays behind the row's last character, as the newline has no
    // cell of its own.
    if (cursor == s + c && cursor < chars.size() && chars[cursor] == U'\n') return {r, c};
  }
  // Reached at the end of the text or beyond it; the column is limited to the length of the last
  // row.
  const auto& last = rows.back();
  const size_t c = char_count(last.second);
  const size_t off = cursor >= last.first ? cursor - last.first : 0;
  return {rows.size() - 1, std::min(c, off)};
}

}  // namespace jiv::client::agent_launcher
