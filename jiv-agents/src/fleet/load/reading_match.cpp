#include "fleet/load/internal/reading_match.h"

namespace jiv::fleet_load::internal {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// A read of the pattern's pieces from one start. Each figure is followed by a
// byte that no figure holds, so the longest read is the only one the regex's
// backtracking could keep.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool word(std::string_view w) {
    if (s.size() - i < w.size() || s.compare(i, w.size(), w) != 0) return false;
    i += w.size();
    return true;
  }
  bool run_of(bool (*in)(char)) {
    const std::size_t from = i;
    while (i < s.size() && in(s[i])) ++i;
    return i > from;
  }
  // `\d+(?:\.\d+)?`
  bool figure(std::string_view& out) {
    const std::size_t from = i;
    if (!run_of(is_digit)) return false;
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
      ++i;
      run_of(is_digit);
    }
    out = s.substr(from, i - from);
    return true;
  }
  bool digits(std::string_view& out) {
    const std::size_t from = i;
    if (!run_of(is_digit)) return false;
    out = s.substr(from, i - from);
    return true;
  }
  bool token(std::string_view w, std::string_view& out) {
    const std::size_t from = i;
    if (!word(w)) return false;
    out = s.substr(from, w.size());
    return true;
  }
};

// `machine (F)% (?:of|crosses) band (F)% \((F) of (F) cores\) -> (\w+); load_15m (F|unavailable),
// (\d+|None) runnable of (\d+|None) processes`, read from `at`.
std::optional<ReadingGroups> match_at(std::string_view text, std::size_t at) {
  Reader r{text, at};
  ReadingGroups g;
  if (!r.word("machine ") || !r.figure(g[0]) || !r.word("% ") || !(r.word("of") || r.word("crosses")) ||
      !r.word(" band ") || !r.figure(g[1]) || !r.word("% (") || !r.figure(g[2]) || !r.word(" of ") ||
      !r.figure(g[3]) || !r.word(" cores) -> "))
    return std::nullopt;
  const std::size_t verdict = r.i;
  if (!r.run_of(is_word)) return std::nullopt;
  g[4] = text.substr(verdict, r.i - verdict);
  if (!r.word("; load_15m ") || !(r.figure(g[5]) || r.token("unavailable", g[5])) || !r.word(", ") ||
      !(r.digits(g[6]) || r.token("None", g[6])) || !r.word(" runnable of ") ||
      !(r.digits(g[7]) || r.token("None", g[7])) || !r.word(" processes"))
    return std::nullopt;
  return g;
}

}  // namespace

bool all_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::optional<ReadingGroups> match_reading_ascii(std::string_view text) {
  for (std::size_t at = text.find("machine "); at != std::string_view::npos; at = text.find("machine ", at + 1))
    if (auto g = match_at(text, at)) return g;
  return std::nullopt;
}

}  // namespace jiv::fleet_load::internal
