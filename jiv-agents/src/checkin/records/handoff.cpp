/*
 * Maps a team's scope to its hand-off document. The scope is first reduced to a key that can stand
 * in a file name, then the directory is searched for names that end with that key, and the latest
 * modification time decides among them. The date or other text before the suffix plays no part in
 * the choice.
 */
#include "checkin/records/handoff.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include "base/text/text.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Nanoseconds since the Unix epoch; the epoch itself when it cannot be read.
std::int64_t mtime_ns(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string sanitize_scope_key(std::string_view scope) {
  const std::string_view s = text::trim(scope, text::Blanks::Unicode);
  std::string out;
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    // A multi-byte character is one character of a run, not one per byte.
    const auto c = text::decode_lenient(s, i);
    // A "-" in the scope is a key character, so it is copied and ends the run: "x -y" becomes
    // "x--y".
    if (c.len == 1 && key_char(s[i])) {
      out += s[i];
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
    i += c.len;
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

Result<fs::path, std::string> team_handoff_doc(const fs::path& dir, std::string_view scope) {
  const std::string key = sanitize_scope_key(scope);
  if (key.empty()) return Err(std::string("empty scope names no canon doc"));
  const std::string missing = "no canon handoff doc for scope " + std::string(scope);
  // The leading "-role-" and the trailing ".md" close the key on both sides, so "ops" matches
  // neither "-role-ops-x.md" nor "-role-opsx.md".
  const std::string suffix = "-role-" + key + ".md";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(missing);
  std::optional<fs::path> best;
  std::int64_t best_time = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the search, and the best file found so far still counts.
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !name.ends_with(suffix)) continue;
    const std::int64_t when = mtime_ns(it->path());
    // Strictly greater keeps the first one met on equal times; `!best` admits a file whose time is
    // 0.
    if (!best || when > best_time) {
      best = it->path().filename();
      best_time = when;
    }
  }
  if (!best) return Err(missing);
  return dir / *best;
}

}  // namespace jiv::lead_checkin
