#include "drivers/claude/claude_home.h"

#include <algorithm>

#include "drivers/claude/config_dirs.h"
#include "os/env/env.h"

namespace jiv::claude_ask {

namespace fs = std::filesystem;

bool JobListing::is_running() const {
  const auto* l = std::get_if<Listed>(&v);
  return l && l->state && *l->state != "done" && *l->state != "failed" && *l->state != "stopped";
}

ClaudeHome ClaudeHome::from_env() {
  ClaudeHome h;
  auto home = env::var("HOME");
  h.home = home ? fs::path(*home) : fs::path(".");
  if (auto c = env::nonempty("CLAUDE_CONFIG_DIR")) h.config_dirs.emplace_back(*c);
  for (auto& [id, dir] : claude_roster::isolated_account_dirs()) h.config_dirs.push_back(std::move(dir));
  return h;
}

fs::path ClaudeHome::projects_dir() const { return home / ".claude" / "projects"; }

std::vector<fs::path> ClaudeHome::project_dirs() const {
  std::vector<fs::path> out{projects_dir()};
  for (const auto& d : config_dirs) out.push_back(d / "projects");
  return out;
}

std::vector<fs::path> ClaudeHome::sessions_dirs() const {
  std::vector<fs::path> candidates{home / ".claude" / "sessions"};
  for (const auto& d : config_dirs) candidates.push_back(d / "sessions");
  std::vector<fs::path> out, keys;
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::path key = fs::canonical(c, ec);
    // A directory that does not exist is keyed by its path as written.
    if (ec) key = c;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    out.push_back(c);
  }
  return out;
}

std::vector<fs::path> ClaudeHome::session_records() const {
  std::vector<fs::path> out;
  for (const auto& dir : sessions_dirs()) {
    std::vector<fs::path> here;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      // Exactly ".json": a file named ".json" alone has no extension.
      if (p.extension() == ".json" && p.stem() != "") here.push_back(p);
    }
    std::stable_sort(here.begin(), here.end());
    out.insert(out.end(), here.begin(), here.end());
  }
  return out;
}

fs::path ClaudeHome::jobs_dir_for(const std::string& short_id) const {
  fs::path primary = home / ".claude" / "jobs" / short_id;
  std::error_code ec;
  if (fs::is_directory(primary, ec)) return primary;
  for (const auto& d : config_dirs)
    if (fs::path p = d / "jobs" / short_id; fs::is_directory(p, ec)) return p;
  return primary;
}

fs::path ClaudeHome::daemon_roster_path() const {
  if (auto d = env::var("JIV_CLAUDE_DAEMON_DIR")) return fs::path(*d) / "roster.json";
  return home / ".claude" / "daemon" / "roster.json";
}

JobListing ClaudeHome::listed_job(const std::string& short_id, const std::optional<fs::path>& config) const {
  claude_roster::ClaudeAgentsSnapshot snap = listing ? *listing : claude_roster::read_all_agents_in(config);
  if (const auto* row = snap.find(short_id)) return {JobListing::Listed{row->state}};
  if (snap.unknown) return {JobListing::Unknown{}};
  std::string joined;
  for (size_t i = 0; i < snap.warnings.size(); ++i) joined += (i ? "; " : "") + snap.warnings[i];
  if (!joined.empty()) return {JobListing::Unknown{}};
  return {JobListing::NotListed{}};
}

}  // namespace jiv::claude_ask
