/*
 * Moves the state files owned by `Owner::Mux` from their legacy names in the root to the places
 * the layout table gives, and tells callers which place holds a file now.
 * `migrate_mux_sidecars_at` walks the table once, sending data rows to `move_overwrite` and lock
 * rows to `drop_lock`. A lock goes only after its data file is at the new place, so the table's
 * order decides whether both happen in one pass.
 */
#include "home/state_layout/mux_sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "home/state_layout/state_layout.h"
#include "os/file_lock/file_lock.h"

namespace jiv::state_layout {
namespace fs = std::filesystem;
namespace {

// Uses lstat, so a dangling link counts as present; any failure counts as absent.
bool present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Seconds then nanoseconds; a time that cannot be read counts as the epoch.
std::pair<long long, long long> mtime_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {0, 0};
  return {static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
}

// The rename replaces an existing file at `to`. On failure, such as a move across file systems,
// the source stays where it was.
bool rename_into(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  fs::rename(from, to, ec);
  return !ec;
}

fs::path park_dir(const fs::path& root, long long secs) {
  return root / "backups" / "state-root-migration" / ("mux-" + std::to_string(secs));
}

// The newer file wins and a tie keeps the target: times {100, 5} at the target and {100, 7} at the
// legacy name replace the target, while equal times park the legacy file under backups.
bool move_overwrite(const fs::path& root, const Row& row, long long started_secs) {
  const fs::path legacy = root / row.legacy_name;
  const fs::path target = root / row.new_rel;
  if (!present(target)) return rename_into(legacy, target);
  if (mtime_of(target) < mtime_of(legacy)) return rename_into(legacy, target);
  return rename_into(legacy, park_dir(root, started_secs) / row.legacy_name);
}

bool drop_lock(const fs::path& root, const Row& row) {
  constexpr std::string_view kLock = ".lock";
  const std::string& name = row.legacy_name;
  // The name must be longer than the suffix, so a bare ".lock", which would leave an empty data
  // name, is refused.
  if (name.size() <= kLock.size() || name.compare(name.size() - kLock.size(), kLock.size(), kLock) != 0) return false;
  const std::string data_name = name.substr(0, name.size() - kLock.size());
  const Row* data = nullptr;
  for (const Row& r : rows())
    if (r.legacy_name == data_name) data = &r;
  if (data == nullptr || data->new_rel == "-" || !present(root / data->new_rel)) return false;
  const fs::path legacy = root / name;
  int fd = ::open(legacy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto held = file_lock::try_lock_descriptor(fd, legacy);
  if (!held) return false;
  // Deleted while held, so no other process can take it between our check and the delete.
  return ::unlink(legacy.c_str()) == 0;
}

}  // namespace

// The new place wins even when both exist, and it is also the answer when neither does, so a file
// created from this path starts there.
fs::path resolve_sidecar(const fs::path& root, std::string_view name, bool allow_legacy) {
  fs::path fresh = root / "mux" / fs::path(std::string(name));
  if (present(fresh)) return fresh;
  fs::path legacy = root / fs::path(std::string(name));
  if (allow_legacy && present(legacy)) return legacy;
  return fresh;
}

std::size_t migrate_mux_sidecars_at(const fs::path& root) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Taken once, so everything parked in this pass shares one directory; a clock set before 1970
  // gives 0.
  const long long started = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::size_t moved = 0;
  for (const Row& row : rows()) {
    if (row.owner != Owner::Mux || row.is_glob()) continue;
    // Finished rows are skipped here, and failed ones stay uncounted at their legacy name for a
    // later call to try again.
    if (!present(root / row.legacy_name)) continue;
    if (row.kind == Kind::Overwrite) {
      if (move_overwrite(root, row, started)) ++moved;
    } else if (row.kind == Kind::Lock) {
      if (drop_lock(root, row)) ++moved;
    }
  }
  return moved;
}

}  // namespace jiv::state_layout
