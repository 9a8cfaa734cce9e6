#include "drivers/codex/codex_store.h"

#include "home/paths/codex_home.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text/text.h"
#include "drivers/codex/internal/sessions_walk.h"
#include "evidence/provenance/turns.h"
#include "os/env/env.h"

namespace jiv::codex_store {

namespace fs = std::filesystem;

std::string rollout_session_id(std::string_view stem) { return provenance::rollout_session_id(stem); }

gc_inventory::StoreListing sessions_tree(const fs::path& root) {
  return internal::walk_tree(root, internal::list_directory);
}

std::optional<fs::path> codex_home() { return paths::codex_home(); }

namespace internal {

namespace {

// The session id a rollout's file name gives, or its name when the stem is not text.
std::string listed_session_id(const fs::path& p) {
  const std::string stem = p.stem().string();
  return !stem.empty() && text::valid_utf8(stem) ? rollout_session_id(stem) : text::utf8_lossy(p.filename().string());
}

bool is_rollout_name(const fs::path& p) { return p.filename().string().rfind("rollout-", 0) == 0; }

}  // namespace

std::vector<CodexSessionFile> rollout_files(const gc_inventory::StoreListing& entries, uint64_t max_age_days) {
  std::vector<CodexSessionFile> out;
  const std::time_t now_t = std::time(nullptr);
  const uint64_t now = now_t < 0 ? 0 : static_cast<uint64_t>(now_t);
  for (const auto& entry : entries) {
    const fs::path& p = entry.path;
    if (!is_rollout_name(p)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) continue;
    uint64_t modified = static_cast<uint64_t>(st.st_mtime);
    uint64_t age = modified > now ? 0 : now - modified;
    if (max_age_days != 0 && age > max_age_days * 86400) continue;
    CodexSessionFile f;
    f.path = p;
    f.session_id = listed_session_id(p);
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

namespace {

// The names of the files of one folder the rollout search read.
using FolderNames = std::vector<std::pair<fs::path, std::vector<std::string>>>;

// The newest rollout of `session_id`; with `names_of`, every folder holding a
// name that could be its rollout gives the names of all its files there.
std::optional<fs::path> newest_rollout(const std::optional<fs::path>& home, const std::string& session_id,
                                       FolderNames* names_of) {
  if (session_id.empty()) return std::nullopt;
  fs::path root;
  if (home) {
    root = *home / "sessions";
  } else {
    auto found = codex_home();
    if (!found) return std::nullopt;
    root = *found / "sessions";
  }
  // The newest rollout of this session, as `codex_sessions` orders them: only
  // the files whose names give the id are looked at. A name can give it only
  // when it holds the id, or when it is not text (its lossy form is compared),
  // so the others are passed over while the folder is read.
  const auto could_name = [&](std::string_view name) {
    return name.rfind("rollout-", 0) == 0 &&
           (name.find(session_id) != std::string_view::npos || !text::valid_utf8(name));
  };
  gc_inventory::StoreListing mine;
  const auto list = [&](const fs::path& dir) -> std::optional<internal::Listed> {
    if (!names_of) return internal::list_directory_if(dir, could_name);
    std::vector<std::string> names;
    bool candidate = false;
    auto listed = internal::list_directory_if(dir, [&](std::string_view name) {
      names.emplace_back(name);
      const bool could = could_name(name);
      candidate = candidate || could;
      return could;
    });
    if (listed && candidate) names_of->emplace_back(dir, std::move(names));
    return listed;
  };
  for (auto& entry : internal::walk_tree(root, list))
    if (internal::is_rollout_name(entry.path) && internal::listed_session_id(entry.path) == session_id)
      mine.push_back(std::move(entry));
  auto files = internal::rollout_files(mine, 0);
  if (files.empty()) return std::nullopt;
  return files.front().path;
}

}  // namespace

std::optional<fs::path> codex_rollout_path(const std::optional<fs::path>& home, const std::string& session_id) {
  return newest_rollout(home, session_id, nullptr);
}

std::optional<CodexRollout> codex_rollout_in_folder(const std::optional<fs::path>& home,
                                                    const std::string& session_id) {
  FolderNames names_of;
  auto path = newest_rollout(home, session_id, &names_of);
  if (!path) return std::nullopt;
  CodexRollout found{*path, {}};
  for (auto& [dir, names] : names_of)
    if (dir == path->parent_path()) found.folder_names = std::move(names);
  return found;
}

}  // namespace jiv::codex_store
