// The pure pieces of pane emulation: prompt-mark payloads, titles, escape
// stripping, mode changes for a client, the text of a frame, activity words.

#include <string>

#include "base/text/text.h"
#include "mux/grid/internal/grid.h"
#include "mux/grid/pane.h"

namespace jiv::vt {

// Works on the caller's lines in place, taking off trailing spaces first so that lines of spaces
// count as empty when the bottom ones are dropped. Blank lines between text stay: {"a  ", "", "b",
// " "} gives "a", an empty line and "b", with no newline at the end.
std::string internal::join_screen_lines(std::vector<std::string>& lines) {
  for (std::string& line : lines)
    while (!line.empty() && line.back() == ' ') line.pop_back();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Called at the end of a captured title sequence. The title changes only if the text fitted, is
// valid UTF-8 and has the number 0 or 2 before its first semicolon; in the other cases the old one
// stays.
void OscTitleCapture::finish() {
  if (!overflow && text::valid_utf8(buf)) {
    const auto semi = buf.find(';');
    if (semi != std::string::npos) {
      const std::string_view num = std::string_view(buf).substr(0, semi);
      if (num == "0" || num == "2") title = buf.substr(semi + 1);
    }
  }
  // Reset on every path, so a rejected title cannot leak into the next one.
  buf.clear();
  overflow = false;
}

std::optional<Osc133Mark> parse_osc133(std::string_view payload) {
  if (!text::valid_utf8(payload)) return std::nullopt;
  const auto semi = payload.find(';');
  // Without a semicolon, semi is npos and substr() takes the whole payload, so a bare "A" and
  // "A;x" are read alike.
  const std::string_view first = payload.substr(0, semi);
  using K = Osc133Mark::Kind;
  if (first == "A") return Osc133Mark{K::PromptStart, std::nullopt};
  if (first == "B") return Osc133Mark{K::CommandStart, std::nullopt};
  if (first == "C") return Osc133Mark{K::CommandExecuted, std::nullopt};
  if (first != "D") return std::nullopt;
  Osc133Mark m{K::CommandFinished, std::nullopt};
  if (semi == std::string_view::npos) return m;
  std::string_view field = payload.substr(semi + 1);
  field = field.substr(0, field.find(';'));
  // Parsed as 64 bits so that a value just outside the 32-bit range is seen and left out, not
  // wrapped round. A bad status never invalidates the mark itself.
  if (auto v = text::parse_decimal<int64_t>(field, text::DecimalForm{true, true, false}))
    if (*v >= INT32_MIN && *v <= INT32_MAX) m.exit = static_cast<int32_t>(*v);
  return m;
}

// Copies everything outside escape sequences and keeps control characters such as CR and LF. A
// sequence cut off by the end of the input is dropped along with all that follows its ESC.
std::string strip_ansi(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c != 0x1B) {
      out.push_back(c);
      ++i;
      continue;
    }
    // At an ESC: what follows decides how much is a sequence.
    size_t j = i + 1;
    while (j < n && in[j] == 0x1B) ++j;  // a second ESC starts the sequence anew
    if (j >= n) break;
    const unsigned char k = static_cast<unsigned char>(in[j]);
    if (k >= 0x20 && k <= 0x2F) {
      // Intermediate bytes, as in ESC ( B, are followed by one final byte from 0x30 to 0x7E, which
      // is skipped too.
      ++j;
      while (j < n && !(in[j] >= 0x30 && in[j] <= 0x7E)) ++j;
      i = j < n ? j + 1 : n;
    } else if (k == 'P' || k == ']' || k == '^' || k == '_') {
      // These string sequences run until BEL or ESC backslash. With neither, the rest of the input
      // counts as part of the string.
      ++j;
      bool done = false;
      while (j < n) {
        if (in[j] == 0x07) {
          ++j;
          done = true;
          break;
        }
        if (in[j] == 0x1B && j + 1 < n && in[j + 1] == '\\') {
          j += 2;
          done = true;
          break;
        }
        ++j;
      }
      i = done ? j : n;
    } else if (k == '[') {
      ++j;
      while (j < n && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
      i = j < n ? j + 1 : n;
    } else {
      // Any other byte after ESC completes a two-byte sequence, such as ESC =.
      i = j + 1;
    }
  }
  // Invalid bytes are replaced only here, after the sequences are gone, so characters are decoded
  // from the text that remains.
  return text::utf8_lossy(out);
}

// Equal settings give an empty string, so a client already in the right state is sent nothing.
std::string mode_diff(const Modes& from, const Modes& to) {
  std::string out;
  auto dec = [&](uint8_t a, uint8_t b, const char* num) {
    if (a == b) return;
    out += "\x1b[?";
    out += num;
    out += b ? 'h' : 'l';
  };
  dec(from.app_cursor, to.app_cursor, "1");
  dec(from.focus_events, to.focus_events, "1004");
  dec(from.bracketed_paste, to.bracketed_paste, "2004");
  if (from.app_keypad != to.app_keypad) out += to.app_keypad ? "\x1b=" : "\x1b>";
  // The trailing 1 makes the terminal replace its flags with this value, so the old ones need not
  // be cleared first.
  if (from.keyboard_flags != to.keyboard_flags) out += "\x1b[=" + std::to_string(to.keyboard_flags) + ";1u";
  return out;
}

std::string frame_text(const proto::Frame& f) {
  std::vector<std::string> lines;
  for (size_t r = 0; r < f.rows; ++r) {
    std::string line;
    for (size_t x = 0; x < f.cols; ++x) {
      const size_t i = r * f.cols + x;
      // Stops at the end of the cells if a frame holds fewer than its size promises.
      if (i >= f.cells.size()) break;
      // The wide character before a spacer has already been written, and adding the spacer would
      // put a false gap after it.
      if (f.cells[i].flags & proto::cell_flags::wide_spacer) continue;
      text::append_utf8(line, f.cells[i].c);
    }
    lines.push_back(std::move(line));
  }
  return internal::join_screen_lines(lines);
}

std::string_view activity_word(ShellActivity a) {
  switch (a) {
    case ShellActivity::Unmeasured: return "unmeasured";
    case ShellActivity::Running: return "running";
    case ShellActivity::Empty: return "empty";
    case ShellActivity::Idle: return "idle";
  }
  // Reached only if the value is none of the named states.
  return "unmeasured";
}

std::string_view activity_diagnostic(ShellActivity a) {
  switch (a) {
    case ShellActivity::Unmeasured: return "Unmeasured";
    case ShellActivity::Running: return "Running";
    case ShellActivity::Empty: return "Empty";
    case ShellActivity::Idle: return "Idle";
  }
  return "Unmeasured";
}

std::optional<ShellActivity> activity_from_json_text(std::string_view json) {
  const std::string_view t = text::trim(json);
  for (ShellActivity a : {ShellActivity::Unmeasured, ShellActivity::Running, ShellActivity::Empty, ShellActivity::Idle}) {
    const std::string word = "\"" + std::string(activity_word(a)) + "\"";
    if (t == word) return a;
    // The one-key object form whose value is null.
    std::string compact;
    // Whitespace is removed everywhere, so { "idle" : null } matches as well as the tight form.
    // Letter case still has to agree.
    for (char c : t)
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact.push_back(c);
    if (compact == "{" + word + ":null}") return a;
  }
  return std::nullopt;
}

}  // namespace jiv::vt
