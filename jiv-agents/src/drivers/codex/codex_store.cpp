#include "drivers/codex/codex_store.h"

#include "home/paths/codex_home.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>

#include "base/text/text.h"
#include "drivers/codex/internal/sessions_walk.h"
#include "os/env/env.h"

namespace jiv::codex_store {

namespace fs = std::filesystem;

// Rollout files are named rollout-{timestamp}-{uuid}: the session id is the trailing UUID.
std::string rollout_session_id(std::string_view stem) {
  if (stem.size() > 36) {
    auto tail = stem.substr(stem.size() - 36);
    if (std::count(tail.begin(), tail.end(), '-') == 4 && text::valid_utf8(tail)) return std::string(tail);
  }
  return std::string(stem);
}

gc_inventory::StoreListing sessions_tree(const fs::path& root) {
  return internal::walk_tree(root, internal::list_directory);
}

std::optional<fs::path> codex_home() { return paths::codex_home(); }

namespace internal {

std::vector<CodexSessionFile> rollout_files(const gc_inventory::StoreListing& entries, uint64_t max_age_days) {
  std::vector<CodexSessionFile> out;
  const std::time_t now_t = std::time(nullptr);
  const uint64_t now = now_t < 0 ? 0 : static_cast<uint64_t>(now_t);
  for (const auto& entry : entries) {
    const fs::path& p = entry.path;
    std::string name = p.filename().string();
    if (name.rfind("rollout-", 0) != 0) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) continue;
    uint64_t modified = static_cast<uint64_t>(st.st_mtime);
    uint64_t age = modified > now ? 0 : now - modified;
    if (max_age_days != 0 && age > max_age_days * 86400) continue;
    std::string stem = p.stem().string();
    CodexSessionFile f;
    f.path = p;
    f.session_id = !stem.empty() && text::valid_utf8(stem) ? rollout_session_id(stem) : text::utf8_lossy(name);
    f.modified = modified;
    f.size = static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CodexSessionFile& a, const CodexSessionFile& b) { return a.modified > b.modified; });
  return out;
}

}  // namespace internal

std::vector<CodexSessionFile> codex_sessions(const std::optional<fs::path>& sessions, uint64_t max_age_days) {
  fs::path root;
  if (sessions) {
    root = *sessions;
  } else {
    auto home = codex_home();
    if (!home) return {};
    root = *home / "sessions";
  }
  return internal::rollout_files(sessions_tree(root), max_age_days);
}

std::optional<fs::path> codex_rollout_path(const std::optional<fs::path>& home, const std::string& session_id) {
  if (session_id.empty()) return std::nullopt;
  std::optional<fs::path> sessions;
  if (home) sessions = *home / "sessions";
  for (const auto& f : codex_sessions(sessions, 0))
    if (f.session_id == session_id) return f.path;
  return std::nullopt;
}

}  // namespace jiv::codex_store
