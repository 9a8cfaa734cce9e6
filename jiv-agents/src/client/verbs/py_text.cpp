/*
 * Holds small text helpers shared by the client verbs, plus the ping verb. Quoting and JSON output
 * are handed to the shared base libraries, so their rules live there; the argument echo, the date
 * forms and the PATH search are worked out here.
 */
#include "client/verbs/py_text.h"

#include <sys/stat.h>

#include <ostream>

#include "base/shell_quote/shell_quote.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::client_verbs {

std::string py_repr_str(std::string_view s) { return text::python_repr(s); }

std::string shlex_quote(std::string_view s) { return shell_quote::shlex_quote(s); }

std::string to_python_json(const json_text::Json& value) {
  return json_text::python_dumps(value, false, json_text::Floats::shortest);
}

std::string echo_extra(std::string_view word) {
  std::size_t at = 0, chars = 0;
  while (at < word.size() && chars < 40) {
    // Advances by whole characters, so the cut cannot fall inside a multi-byte one: 41 two-byte
    // letters are cut at byte 80.
    at += text::decode_lenient(word, at).len;
    ++chars;
  }
  std::string out = "\"" + std::string(word.substr(0, at));
  if (at < word.size()) out += "...";
  return out + "\"";
}

std::string ev_str(const json_text::Json& value, std::string_view key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<time_text::Clock::time_point> parse_iso8601(std::string_view text) {
  std::string s(text::trim(text));
  // Rewritten as a numeric offset so that the parser below sees a single form of UTC.
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  if (auto t = time_text::parse_rfc3339(s)) return t;
  // The forms without an offset are read as UTC, a date alone as its midnight.
  if (s.size() == 10) return time_text::parse_rfc3339(s + "T00:00:00+00:00");
  // A "T" form may carry a fraction after its 19 characters, but a form with a space must be
  // exactly 19 long, so "2024-05-01 10:00:00.5" gives nullopt.
  if (s.size() >= 19 && (s[10] == 'T' || (s[10] == ' ' && s.size() == 19)))
    return time_text::parse_rfc3339(s + "+00:00");
  return std::nullopt;
}

std::optional<std::string> find_on_path(std::string_view name) {
  auto runnable = [](const std::string& candidate) {
    struct stat st {};
    // stat follows symbolic links, so a link to a program counts. Any one of the three execute
    // bits is enough.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string_view::npos)
    return runnable(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
  const std::string path = env::var("PATH").value_or("/bin:/usr/bin");
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory, as in a shell: "/bin:" tries /bin first and
    // then ".".
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool which_on_path(std::string_view name) { return find_on_path(name).has_value(); }

int run_ping(std::span<const std::string> words) {
  for (const auto& w : words)
    if (!w.empty()) {
      // Empty words are skipped, and the first one with text ends the verb with 2.
      std_streams::err() << "jiv-agents: ping takes no arguments (got: " << w << ")\n";
      return 2;
    }
  std_streams::out() << "(not yet implemented; planned for a future story)\n";
  return 0;
}

}  // namespace jiv::client_verbs
