/*
 * Validates the names given to a spawn, recovers the job's short id from the launch output, and
 * builds the texts shown to the operator. Launch output goes through parse_short_id, which takes
 * the first line, has match_short_id strip terminal sequences, and then checks a fixed layout. The
 * same short-id shape is forbidden for agent names, so a name can never be mistaken for an id.
 * Checks return an optional message, where none means accepted.
 */
#include "drivers/claude/launch_text.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"

namespace jiv::claude_ask {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Exactly eight lower-case hex digits: "ab12cd34" matches, while "AB12CD34" and "ab12cd3" do not.
bool short_id_shape(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!is_lower_hex(c)) return false;
  return true;
}

// The middle dot takes two bytes in UTF-8, so this prefix is 16 bytes long and the id that follows
// fills bytes 16 to 23.
constexpr std::string_view kBgPrefix = "backgrounded \xc2\xb7 ";
constexpr std::string_view kBgSeparator = " \xc2\xb7 ";

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // The count is of code points, not bytes, so a two-byte "é" adds one. The byte index moves by
  // the decoded length.
  for (std::size_t i = 0; i < s.size(); ++n) i += text::decode_lenient(s, i).len;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  return text::first_code_points(s, n);
}

std::optional<std::string> validate_spawn_inputs(std::string_view name, std::string_view from_name) {
  // The checks run from here in a fixed order and stop at the first failure, so a name with
  // several problems reports only one.
  if (name.empty()) return "agent name must not be empty";
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return "agent name must not contain path separators or '..': " + py_repr(name);
  if (auto n = char_count(name); n > kMaxNameChars)
    return fmt::format("name must be <={} chars (got {})", kMaxNameChars, n);
  if (short_id_shape(name))
    return fmt::format("agent name {} must not match short-id shape ^[0-9a-f]{{8}}$ (prevents name/id collision)",
                       py_repr(name));
  // The kinds are looked for in this order, so the message names the first kind
  // present, not the leftmost character.
  for (char bad : {'\0', '\n', '\r', '='})
    if (name.find(bad) != std::string_view::npos)
      return fmt::format("agent name {} contains a forbidden character ({} would corrupt subprocess env injection)",
                         py_repr(name), py_repr(std::string_view(&bad, 1)));
  if (from_name.empty()) return "from-name must not be empty";
  if (auto n = char_count(from_name); n > kMaxNameChars)
    return fmt::format("from-name must be <={} chars (got {})", kMaxNameChars, n);
  // Only from_name is held to this rule; an agent name containing "<" passes.
  if (from_name.find_first_of("\"<>&") != std::string_view::npos)
    return "from-name must not contain XML-unsafe characters (\", <, >, &)";
  return std::nullopt;
}

std::string py_repr(std::string_view text) { return text::python_repr(text); }

std::string now_iso() { return time_text::now_rfc3339_like(); }

std::string strip_ansi_csi(std::string_view s) {
  if (s.find('\x1b') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Only ESC followed by "[" starts a removal, so "\x1b[31mred" becomes "red". An ESC before
    // anything else is copied through.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3f) ++j;
      // A sequence still unfinished at the end of the text is dropped along with everything after
      // its ESC.
      if (j >= s.size()) break;  // removed up to the end
      auto c = static_cast<unsigned char>(s[j]);
      // A final byte ends the sequence; any other character is read afresh.
      i = (c >= 0x40 && c <= 0x7e) ? j + 1 : j;
      continue;
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::optional<std::string> match_short_id(std::string_view line) {
  std::string s = strip_ansi_csi(line);
  std::string_view v = s;
  if (v.size() < kBgPrefix.size() || v.substr(0, kBgPrefix.size()) != kBgPrefix) return std::nullopt;
  // A line holding just the prefix gives an empty view here, which the shape check then rejects.
  std::string_view id = v.substr(kBgPrefix.size(), 8);
  if (!short_id_shape(id)) return std::nullopt;
  const std::size_t after = kBgPrefix.size() + 8;
  // The separator must follow the id directly. This rejects a ninth hex digit, and also a line
  // that ends right after the id.
  if (v.size() <= after || v.substr(after, kBgSeparator.size()) != kBgSeparator) return std::nullopt;
  return std::string(id);
}

Result<std::string, std::string> parse_short_id(std::string_view output) {
  // Empty output gives an empty error text, which lets the caller tell it from output that did not
  // match.
  if (output.empty()) return Err(std::string());
  auto nl = output.find('\n');
  std::string_view first = nl == std::string_view::npos ? output : output.substr(0, nl);
  if (auto id = match_short_id(first)) return *id;
  // The excerpt comes from the whole output, not just its first line, so an explanation on later
  // lines survives within the 200 code points.
  return Err(std::string(first_chars(output, 200)));
}

std::vector<std::string> state_dirs_from_env() {
  // A variable that is not UTF-8 names no directory a harness could be given.
  if (auto v = env::var("JIV_WORKER_ADD_DIRS"); !v || !text::valid_utf8(*v)) return {};
  // The value checked above is not passed on: colon_list takes the variable's name and does its
  // own lookup.
  return env::colon_list("JIV_WORKER_ADD_DIRS");
}

std::optional<std::string> exec_arg_refusal(std::string_view what, std::string_view arg) {
  // The limit is inclusive and counted in bytes, so multibyte text reaches it with fewer
  // characters.
  if (arg.size() <= kMaxExecArgBytes) return std::nullopt;
  return fmt::format(
      "{} is {} bytes, but one program argument holds at most {} bytes on this system; shorten it or pass it "
      "through a file",
      what, arg.size(), kMaxExecArgBytes);
}

std::string one_shot_teardown_line(const std::string& name, std::string_view harness, const std::string& session,
                                   const std::optional<std::string>& error) {
  if (!error) return fmt::format("once: {} ({}/{}) torn down\n", name, harness, session);
  // The warning quotes the name through py_repr, but the suggested command at the end carries it
  // raw so that it can be copied.
  return fmt::format(
      "jiv agents spawn: warning: teardown failed for {} ({}/{}): {}. Peer leaked -- the exchange finished, so "
      "nothing is lost; clean up the dead row via 'jiv agents rm {}'\n",
      py_repr(name), harness, session, *error, name);
}

}  // namespace jiv::claude_ask
