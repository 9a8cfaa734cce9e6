#include "drivers/claude/claude_drive.h"

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::claude_drive {

namespace fs = std::filesystem;

fs::path claude_projects_dir() {
  if (auto d = env::nonempty("JIV_CLAUDE_PROJECTS_DIR")) return *d;
  if (auto d = env::nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*d) / "projects";
  auto home = env::nonempty("HOME");
  return fs::path(home ? *home : ".") / ".claude" / "projects";
}

namespace {
bool uuid_shaped(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
}  // namespace

std::optional<fs::path> find_transcript_in(const fs::path& projects, const std::string& session) {
  if (!uuid_shaped(session)) return std::nullopt;
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) dirs.push_back(it->path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    auto p = d / (session + ".jsonl");
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace jiv::claude_drive

namespace jiv::claude_roster {

ClaudeRoster ClaudeRoster::load_default() { return {}; }

std::optional<RosterWorker> ClaudeRoster::find(const std::string& id) const {
  for (const auto& w : workers)
    if (w.session_id == id || w.session_id.substr(0, w.session_id.find('-')) == id) return w;
  return std::nullopt;
}

std::vector<RosterWorker> ClaudeRoster::workers_deduped() const {
  std::vector<RosterWorker> out;
  std::set<std::string> seen;
  for (const auto& w : workers)
    if (seen.insert(w.session_id).second) out.push_back(w);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  return out;
}

}  // namespace jiv::claude_roster

namespace jiv::claude_adopt {

std::optional<std::string> gate_route_provider(const json_text::Json&) {
  // Route settings per model are not read yet; the routed provider comes from the environment only.
  auto v = env::var("JIV_ROUTE_PROVIDER");
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace jiv::claude_adopt
