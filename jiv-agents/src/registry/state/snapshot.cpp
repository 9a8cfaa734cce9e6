#include "registry/state/snapshot.h"
#include "registry/state/internal/process_state.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "store/backup/backup.h"

namespace jiv::state::inline store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr auto kThrottle = std::chrono::seconds(600);
constexpr const char* kPrefix = "registry.json.";

// What a listing of each directory found is kept (state::internal::NewestSeen).
using internal::NewestSeen;

// A directory changed just before it was listed may change again within the
// same tick of its file system's clock without its time moving; what a listing
// of it found is not kept. A tick is a few milliseconds where times carry
// fractions of a second, and up to two seconds where they do not.
bool recently_changed(const timespec& mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t margin = mtime.tv_nsec == 0 ? 2'000'000'000 : 100'000'000;
  const int64_t changed = int64_t{mtime.tv_sec} * 1'000'000'000 + mtime.tv_nsec;
  return changed + margin >= int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool same_dir(const NewestSeen& seen, const struct stat& st) {
  return seen.dev == st.st_dev && seen.ino == st.st_ino && seen.mtime.tv_sec == st.st_mtim.tv_sec &&
         seen.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// What the last listing of `dir` found, when the directory and its newest copy are unchanged.
std::optional<NewestSeen> remembered_newest(const fs::path& dir, const struct stat& st) {
  NewestSeen seen;
  auto& kept = internal::newest_snapshots();
  {
    std::lock_guard<std::mutex> g(kept.mu);
    auto it = kept.by_dir.find(dir.string());
    if (it == kept.by_dir.end()) return std::nullopt;
    if (!same_dir(it->second, st)) {
      kept.by_dir.erase(it);
      return std::nullopt;
    }
    seen = it->second;
  }
  if (!seen.newest) return seen;
  // Its time and size in one look, the time as the file system clock gives it.
  struct stat nst {};
  if (::stat(seen.newest->c_str(), &nst) != 0 || !S_ISREG(nst.st_mode)) return std::nullopt;
  auto since_epoch = std::chrono::seconds(nst.st_mtim.tv_sec) + std::chrono::nanoseconds(nst.st_mtim.tv_nsec);
  auto t = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
  if (t != seen.newest_time || static_cast<uintmax_t>(nst.st_size) != seen.newest_size) return std::nullopt;
  return seen;
}

bool has_rows(const Json& doc) {
  if (!doc.is_object()) return false;
  auto a = doc.find("agents");
  if (a != doc.end()) return a->is_array() && !a->empty();
  auto e = doc.find("entries");
  return e != doc.end() && e->is_array() && !e->empty();
}

}  // namespace

void snapshot_registry(const fs::path& registry, const Json& document) {
  try {
    // A document whose agents is not a rows array falls back to entries only when agents is missing.
    if (!has_rows(document)) return;
    snapshot_registry_text(registry, json_text::compact_dumps(document, false));
  } catch (const std::exception&) {
    // As below: a snapshot never fails the write that asked for it.
  }
}

void snapshot_registry_text(const fs::path& registry, const std::string& text) {
  snapshot_registry_text(registry, text.size(), [&] { return text; });
}

void snapshot_registry_text(const fs::path& registry, size_t size, const std::function<std::string()>& text) {
  snapshot_registry_text(
      registry, size, [size] { return size; }, text);
}

void snapshot_registry_text(const fs::path& registry, size_t size_at_least, const std::function<size_t()>& size,
                            const std::function<std::string()>& text) {
  try {
    if (!registry.has_parent_path()) return;
    fs::path dir = registry.parent_path() / "registry-snapshots";
    std::error_code ec;
    // One look at the directory, nearly always there, serves both its upkeep
    // and the throttle; only a missing one takes the full way.
    struct stat dir_st {};
    bool dir_known = ::stat(dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode);
    if (dir_known) {
      if (private_mode::would_narrow(dir_st)) private_mode::narrow(dir);
    } else {
      private_mode::create_private_directories(dir, ec);
      if (ec) return;
      dir_known = ::stat(dir.c_str(), &dir_st) == 0;
    }

    bool throttle_known = true;
    std::optional<fs::file_time_type> newest_time;
    uintmax_t newest_size = 0;
    std::optional<NewestSeen> seen;
    if (dir_known) seen = remembered_newest(dir, dir_st);
    if (seen) {
      if (seen->newest) {
        newest_time = seen->newest_time;
        newest_size = seen->newest_size;
      }
    } else {
      internal::newest_snapshots().listings.fetch_add(1, std::memory_order_relaxed);
      std::optional<fs::path> newest_path;
      fs::directory_iterator it(dir, ec), end;
      if (ec) throttle_known = false;
      for (; throttle_known && it != end; it.increment(ec)) {
        if (ec) {
          throttle_known = false;
          break;
        }
        std::string name = it->path().filename().string();
        if (name.size() < 14 || name.rfind(kPrefix, 0) != 0) continue;
        auto t = it->last_write_time(ec);
        if (ec) {
          throttle_known = false;
          break;
        }
        auto size = it->file_size(ec);
        if (ec) {
          throttle_known = false;
          break;
        }
        if (!newest_time || t > *newest_time) {
          newest_time = t;
          newest_size = size;
          newest_path = it->path();
        }
      }
      // The directory's time was read before the listing, so a snapshot added
      // while it ran moves the time away from the one kept here.
      if (throttle_known && dir_known && !recently_changed(dir_st.st_mtim)) {
        NewestSeen next{dir_st.st_dev, dir_st.st_ino, dir_st.st_mtim, newest_path, {}, newest_size};
        if (newest_time) next.newest_time = *newest_time;
        auto& kept = internal::newest_snapshots();
        std::lock_guard<std::mutex> g(kept.mu);
        kept.by_dir.insert_or_assign(dir.string(), std::move(next));
      }
    }
    if (throttle_known && newest_time) {
      auto now = fs::file_time_type::clock::now();
      if (*newest_time <= now) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *newest_time);
        if (age <= kThrottle - std::chrono::seconds(1) &&
            (size_at_least > newest_size / 10 || size() > newest_size / 10))
          return;
      }
    }
    fs::path out = dir / (kPrefix + backup::backup_stamp());
    if (!atomic_file::write_file_atomic(out, text(), 0600)) return;
    backup::rotate_backups(dir, kPrefix);
  } catch (const std::exception&) {
    // Snapshots are a best-effort copy beside the store: a failing one (a full disk,
    // an unreadable directory) never fails the registry write that asked for it.
  }
}

size_t snapshot_directory_listings() {
  return internal::newest_snapshots().listings.load(std::memory_order_relaxed);
}

Result<void, StateError> write_json_atomic(const fs::path& target, const Json& value) {
  std::string text;
  try {
    text.reserve(128);
    text = json_text::indented_dumps(value, 2, false);
  } catch (const std::exception& e) {
    return Err(StateError::json(e.what()));
  }
  auto r = atomic_file::write_file_atomic(target, text, 0600);
  if (!r) return Err(StateError::io(r.error().message()));
  return {};
}

fs::path lock_path(const fs::path& path) { return fs::path(path.string() + ".lock"); }

}  // namespace jiv::state::inline store
