#include "drivers/claude/claude_config_tmp.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "base/text/text.h"
#include "drivers/claude/config_dirs.h"
#include "os/env/env.h"

namespace jiv::claude_config_tmp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".claude.json.tmp.";

bool writer_alive(uint32_t pid) {
  // A pid past the kernel's range names no process; cast to pid_t it would address
  // a process group or every process instead of the writer.
  if (pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::string key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  return ec ? dir.string() : canon.string();
}

}  // namespace

std::optional<uint32_t> writer_pid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  rest = rest.substr(0, rest.find('.'));
  return text::parse_decimal<uint32_t>(rest);
}

std::vector<fs::path> claude_config_dirs() {
  std::vector<fs::path> dirs;
  if (auto v = env::nonempty("CLAUDE_CONFIG_DIR"))
    dirs.emplace_back(*v);
  else if (auto home = env::var("HOME"))
    dirs.push_back(fs::path(*home) / ".claude");
  for (const auto& account : claude_roster::isolated_account_dirs()) dirs.push_back(account.second);

  std::vector<fs::path> out;
  std::vector<std::string> seen;
  for (auto& d : dirs) {
    std::string key = key_of(d);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == key;
    if (dup) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(d));
  }
  return out;
}

SweepResult sweep_with_min_age(bool apply, std::chrono::system_clock::time_point now,
                               std::chrono::nanoseconds min_age) {
  using namespace std::chrono;
  SweepResult result;
  for (const auto& dir : claude_config_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = text::utf8_lossy(path.filename().string());
      if (name.size() < kPrefix.size() || !std::string_view(name).starts_with(kPrefix)) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;

      TmpRow row;
      row.path = path;
      row.pid = writer_pid(name);
      row.bytes = static_cast<uint64_t>(st.st_size);
      const auto mtime = system_clock::time_point(
          duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      const nanoseconds age = mtime > now ? nanoseconds(0) : duration_cast<nanoseconds>(now - mtime);

      bool reclaimable = false;
      if (!row.pid) {
        row.outcome = "kept: no pid in name";
      } else if (writer_alive(*row.pid)) {
        row.outcome = "kept: pid alive";
      } else if (age < min_age) {
        row.outcome = "kept: age " + std::to_string(duration_cast<seconds>(age).count()) + "s is under the " +
                      std::to_string(duration_cast<seconds>(min_age).count()) + "s floor";
      } else if (!apply) {
        row.outcome = "dry-run: pass --apply to remove";
        reclaimable = true;
      } else if (::unlink(path.c_str()) == 0) {
        row.outcome = "removed";
        row.removed = true;
        reclaimable = true;
      } else {
        row.outcome = std::string("kept: remove failed: ") + std::strerror(errno);
      }
      if (reclaimable) {
        result.reclaimable.push_back(path);
        result.bytes += row.bytes;
      } else {
        ++result.kept;
      }
      result.rows.push_back(std::move(row));
    }
  }
  return result;
}

}  // namespace jiv::claude_config_tmp
