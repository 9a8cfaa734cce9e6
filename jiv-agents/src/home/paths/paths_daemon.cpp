/*
 * Builds the daemon's paths inside an agents home, creates that home with a private mode and
 * inspects what lies in it. Joins with a per-agent name first pass the component check, so a
 * refused name gives no path instead of one that leads out of the home. Nothing is remembered
 * between calls: the scan and the mode checks ask the file system each time.
 */
#include "home/paths/paths_daemon.h"
#include "os/private_mode/private_mode.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace jiv::paths {

namespace fs = std::filesystem;

bool is_safe_component(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if (name.front() == '-') return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

fs::path supervisor_lock(const AgentsHome& home) { return home.supervisor_sock_lock(); }

namespace {
std::optional<fs::path> in_agent_dir(const AgentsHome& home, std::string_view name, const char* file) {
  if (!is_safe_component(name)) return std::nullopt;
  return home.path() / std::string(name) / file;
}
}  // namespace

std::optional<fs::path> state_json(const AgentsHome& home, std::string_view name) {
  return in_agent_dir(home, name, "state.json");
}

std::optional<fs::path> worker_sock(const AgentsHome& home, std::string_view name) {
  return in_agent_dir(home, name, "worker.sock");
}

std::optional<fs::path> timeline_jsonl(const AgentsHome& home, std::string_view name) {
  return in_agent_dir(home, name, "timeline.jsonl");
}

// The bare name is checked as well as the joined entry, because joining can hide a bad name: ".."
// with stamp "S" becomes "..-S", a valid component. The entry needs its own check for length: a
// 255-byte name passes alone, but "-S" makes it 257.
std::optional<fs::path> orphan_archive_dest(const AgentsHome& home, std::string_view name, std::string_view stamp) {
  std::string entry = std::string(name) + "-" + std::string(stamp);
  if (!is_safe_component(name) || !is_safe_component(entry)) return std::nullopt;
  return home.path() / ".orphaned" / entry;
}

bool is_sandbox(const AgentsHome& home) { return !same_path(home.path(), AgentsHome::ambient_shared_root().path()); }

std::error_code ensure_root(const AgentsHome& home) {
  std::error_code ec;
  private_mode::create_private_directories(home.path(), ec);
  if (ec) return ec;
  // Creation alone is not enough: a home that already existed may have a wider mode, so it is
  // narrowed here on each call.
  if (::chmod(home.path().c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

// A home that cannot be opened gives an empty list, and an error part way keeps the names found so
// far.
std::vector<std::string> scan_worker_sockets(const AgentsHome& home) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(home.path(), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // is_directory follows links, so links need their own test; otherwise one agent could be
    // listed under two names.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    std::string name = it->path().filename().string();
    // Hidden entries include `.orphaned`, whose contents are archives and not agents.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // Only existence is tested; nothing connects to the socket.
    if (::stat((it->path() / "worker.sock").c_str(), &st) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_dir_mode_0700(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

bool is_file_mode_0600(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

std::error_code set_file_mode_0600(const fs::path& p) {
  if (::chmod(p.c_str(), 0600) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace jiv::paths
