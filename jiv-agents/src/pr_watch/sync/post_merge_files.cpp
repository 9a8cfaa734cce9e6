// The post_merge configuration and the synced markers the sync, the staleness
// report and the catch-up agree through.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "config/agents_config/agents_config.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

namespace fs = std::filesystem;

PostMergeCfg read_config(const fs::path& cwd) {
  PostMergeCfg cfg;
  auto table = agents_config::config_table_merged(cwd, {"post_merge"});
  if (!table) return cfg;
  auto at = [&](const char* key) -> const agents_config::ConfigValue* {
    auto it = table->find(key);
    return it == table->end() ? nullptr : &it->second;
  };
  if (auto* v = at("sync_command"); v && v->as_string()) cfg.sync_command = *v->as_string();
  if (auto* v = at("sync_paths"); v && v->as_array()) {
    for (const auto& e : *v->as_array())
      if (e.as_string()) cfg.sync_paths.push_back(*e.as_string());
  }
  if (auto* v = at("catchup_window_days"); v && v->as_integer()) cfg.catchup_window_days = *v->as_integer();
  if (auto* v = at("sync_stale_hours"); v) {
    if (auto f = v->as_float()) cfg.sync_stale_hours = *f;
    else if (auto i = v->as_integer()) cfg.sync_stale_hours = static_cast<double>(*i);
  }
  if (auto* v = at("auto_run"); v && v->as_bool()) cfg.auto_run = *v->as_bool();
  return cfg;
}

bool is_merge_commit_id(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

fs::path synced_marker(const fs::path& root, std::string_view sha) {
  return root / ".jiv" / "post-merge-synced" / std::string(sha);
}

void push_marker_err(std::string_view error, std::vector<std::string>& lines) {
  lines.push_back("post-merge sync: marker write failed (" + std::string(error) + "); will re-run next sweep");
}

void stamp_synced_marker(const fs::path& root, std::string_view sha, std::vector<std::string>& lines) {
  if (!is_merge_commit_id(sha)) {
    push_marker_err("not a merge commit id", lines);
    return;
  }
  fs::path marker = synced_marker(root, sha);
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) {
    push_marker_err(ec.message(), lines);
    return;
  }
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    push_marker_err(std::strerror(errno), lines);
    return;
  }
  ::close(fd);
}

}  // namespace jiv::sync_canonical
