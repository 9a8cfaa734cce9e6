/*
 * Edits one line of text from raw terminal bytes. The carry turns each batch into keys, feed
 * applies them in order to the text and cursor, and typed or pasted text goes through insert,
 * which enforces the length limit. The text is stored as UTF-8 but edited as code points, so the
 * cursor counts characters, not bytes.
 */
#include "mux/input/input_field.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::client::input_field {

namespace al = agent_launcher;
using K = al::LKey::Kind;

std::vector<FieldEvent> InputField::feed(std::string_view bytes) {
  std::vector<FieldEvent> events;
  for (const auto& key : carry.fold_carry(bytes, bytes.empty())) {
    // Decoded afresh for each key because the key before may have changed the text, also through
    // insert, which works on its own copy.
    auto chars = al::to_chars(text);
    // The text and cursor are open to the owner, so a cursor past the end is pulled back before it
    // is used as an index.
    cursor = std::min(cursor, chars.size());
    const std::u32string_view all(chars);
    switch (key.kind) {
      case K::Esc: events.push_back({FieldEvent::Kind::Cancel, {}}); break;
      case K::Enter:
      case K::CtrlJ:
        // Only the event is trimmed. The field keeps its text, and later keys of the batch still
        // edit it.
        events.push_back({FieldEvent::Kind::Submit, std::string(text::trim(text, text::Blanks::Unicode))});
        break;
      case K::Backspace:
        if (cursor > 0) {
          chars.erase(--cursor, 1);
          text = al::to_utf8(chars);
        }
        break;
      case K::KillLine: {
        // At cursor 0 the subtraction would wrap round, so the search is skipped. With no line
        // feed found, "abc" with the cursor at 2 becomes "c".
        const size_t nl = cursor == 0 ? std::u32string::npos : chars.rfind(U'\n', cursor - 1);
        const size_t start = nl == std::u32string::npos ? 0 : nl + 1;
        chars.erase(start, cursor - start);
        cursor = start;
        text = al::to_utf8(chars);
        break;
      }
      case K::KillWord: {
        const size_t n = al::word_kill_run(all.substr(0, cursor));
        chars.erase(cursor - n, n);
        cursor -= n;
        text = al::to_utf8(chars);
        break;
      }
      case K::Left: cursor = cursor == 0 ? 0 : cursor - 1; break;
      case K::Right: cursor = std::min(cursor + 1, chars.size()); break;
      case K::Home: cursor = 0; break;
      case K::End: cursor = chars.size(); break;
      case K::WordLeft: cursor -= al::word_run(all.substr(0, cursor), true); break;
      case K::WordRight: cursor += al::word_run(all.substr(cursor), false); break;
      case K::Char: {
        std::string one;
        text::append_utf8(one, key.ch);
        insert(one);
        break;
      }
      case K::Paste: {
        std::string flat;
        // Dropping single bytes cannot split a character, as UTF-8 uses these two values for
        // nothing else.
        for (char c : key.text)
          if (c != '\r' && c != '\n') flat.push_back(c);
        insert(flat);
        break;
      }
      case K::Tab:
      case K::BackTab:
      case K::ShiftEnter:
      case K::CtrlO:
      case K::Up:
      case K::Down: break;
    }
  }
  return events;
}

void InputField::insert(std::string_view utf8) {
  auto chars = al::to_chars(text);
  cursor = std::min(cursor, chars.size());
  for (char32_t c : al::to_chars(utf8)) {
    // The limit counts characters: with 250 of 256 present, a paste of ten adds six and drops the
    // rest.
    if (chars.size() >= max_chars) break;
    // Keys never put a line break into the one line.
    if (c == U'\n' || c == U'\r') continue;
    chars.insert(cursor++, 1, c);
  }
  text = al::to_utf8(chars);
}

popup::PopupRow InputField::row(std::string_view label) const {
  return popup::Input{cursor, std::string(label), text, hint};
}

}  // namespace jiv::client::input_field
