/*
 * Moves aside temporaries left by writers that died before their rename. Each scanned directory is
 * listed and sorted, then each regular file whose name fits a temporary passes through the checks
 * for writer, age and target lock before it is renamed into the quarantine directory. The cheap
 * checks come first, and the lock is tried last and without waiting, so a busy target is skipped
 * rather than delaying the start.
 */
#include "daemon/recovery/quarantine.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/recovery/agent_state.h"

namespace jiv::recovery {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// someone else, so it counts as alive. Pid 0 is excluded because kill would take it as the
// caller's own process group.
bool pid_alive(std::uint32_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::vector<fs::path> scanned_dirs(const fs::path& home) {
  std::vector<fs::path> dirs{home, home.has_parent_path() ? home.parent_path() : home};
  // Per-agent state files are replaced through temporaries in their own directories.
  std::vector<fs::path> agents;
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.empty() || n[0] == '.') continue;
    std::error_code tec;
    // The type is read without following links, so a symlink to a directory is not scanned.
    if (it->symlink_status(tec).type() == fs::file_type::directory) agents.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting makes the scan order repeatable.
  std::sort(agents.begin(), agents.end());
  dirs.insert(dirs.end(), agents.begin(), agents.end());
  return dirs;
}

bool old_enough(const struct stat& st, std::chrono::system_clock::time_point now) {
  auto written = std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec);
  // A modification time in the future is not accepted as old, since no age can be drawn from it.
  return written <= now && now - written >= kMinTempAge;
}

}  // namespace

std::optional<std::string> temp_target(std::string_view name) {
  if (name.empty() || name[0] != '.') return std::nullopt;
  auto at = name.find(".tmp.", 1);
  if (at != std::string_view::npos) {
    if (at == 1) return std::nullopt;
    // In ".state.json.tmp.9.3" the marker is found at index 11, so the ten characters after the
    // leading dot, "state.json", are the target.
    return std::string(name.substr(1, at - 1));
  }
  // The length test demands at least one character between the dot and the suffix: ".part" alone
  // has five and names no target.
  if (name.size() >= 6 && name.ends_with(".part")) return std::string(name.substr(1, name.size() - 6));
  return std::nullopt;
}

std::optional<std::uint32_t> temp_writer_pid(std::string_view name) {
  auto at = name.find(".tmp.", 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 5);
  // Only the digits up to the next dot are the pid, so "9.3" gives 9; without a further dot the
  // whole rest is parsed.
  rest = rest.substr(0, rest.find('.'));
  return text::parse_decimal<std::uint32_t>(rest, {.plus = false});
}

std::vector<std::string> quarantine_interrupted_write_temps(const fs::path& home, const Emit& emit,
                                                            std::chrono::system_clock::time_point now) {
  std::vector<std::string> out;
  fs::path qdir = (home.has_parent_path() ? home.parent_path() : home) / ".interrupted-writes";
  std::string stamp = time_text::compact_seconds(now);
  for (const auto& dir : scanned_dirs(home)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    // The listing is finished before any file is moved, so the renames do not disturb a running
    // iteration.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      std::string name = text::utf8_lossy(p.filename().string());
      struct stat lst {};
      if (::lstat(p.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) continue;
      if (name.find(".tmp.", 1) == std::string::npos && !name.ends_with(".part")) continue;
      auto target = temp_target(name);
      if (!target) continue;
      // Not every writer takes the target's lock (the registry's do not), so the
      // lock alone proves nothing: the writer named by the temporary must be gone
      // and the file old enough that no slow writer is still between its steps.
      if (name.find(".tmp.", 1) != std::string::npos) {
        auto pid = temp_writer_pid(name);
        if (!pid || pid_alive(*pid)) continue;
      }
      if (!old_enough(lst, now)) continue;
      // The lock lives until the end of this pass of the loop and so covers the rename below.
      auto lock = agent_state::try_lock_path_exclusive(dir / *target);
      if (!lock || !*lock) continue;
      struct stat st {};
      // The file may have gone between the first look and the taking of the lock.
      if (::stat(p.c_str(), &st) != 0) continue;
      std::error_code mec;
      fs::create_directories(qdir, mec);
      fs::path dest = qdir / (stamp + "-" + p.filename().string());
      std::error_code rec;
      fs::rename(p, dest, rec);
      if (emit) {
        Json d = Json::object();
        d["name"] = name;
        // A failed move is still journalled, as "detected", and its name is still returned.
        d["outcome"] = rec ? "detected" : "quarantined";
        d["quarantined_to"] = text::utf8_lossy(dest.string());
        emit("daemon_recovery_interrupted_temp", d);
      }
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace jiv::recovery
