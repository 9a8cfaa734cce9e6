#include "drivers/claude/claude_drive.h"

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::claude_drive {

namespace fs = std::filesystem;

fs::path claude_projects_dir() {
  if (auto d = env::var("JIV_CLAUDE_PROJECTS_DIR")) return *d;
  if (auto d = env::var("CLAUDE_CONFIG_DIR")) return fs::path(*d) / "projects";
  auto home = env::nonempty("HOME");
  return fs::path(home ? *home : ".") / ".claude" / "projects";
}

namespace {

bool uuid_shaped(std::string_view s) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t g = 0, len = 0;
  for (char c : s) {
    if (c == '-') {
      if (g >= 4 || len != kGroups[g]) return false;
      ++g;
      len = 0;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      ++len;
    } else {
      return false;
    }
  }
  return g == 4 && len == kGroups[4];
}

}  // namespace

std::optional<fs::path> find_transcript_in(const fs::path& projects, const std::string& session) {
  if (!uuid_shaped(session)) return std::nullopt;
  std::error_code ec;
  // Listing order, not sorted: one metadata call per project until a hit.
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path candidate = it->path() / (session + ".jsonl");
    std::error_code sec;
    if (fs::exists(fs::status(candidate, sec))) return candidate;
  }
  return std::nullopt;
}

std::uint64_t transcript_len(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool contains_detach_sentinel(std::string_view text) {
  static constexpr std::string_view kMark = "\x1b_cc-daemon-detach\x1b\\";
  static constexpr std::string_view kMsg = "\x1b_cc-detach-msg;";
  return text.find(kMark) != std::string_view::npos || text.find(kMsg) != std::string_view::npos;
}

}  // namespace jiv::claude_drive

