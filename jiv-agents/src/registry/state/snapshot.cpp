#include "registry/state/snapshot.h"

#include <chrono>
#include <exception>

#include "base/time_text/time_text.h"
#include "graph/store/graph_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "store/backup/backup.h"

namespace jiv::state {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr auto kThrottle = std::chrono::seconds(600);
constexpr const char* kPrefix = "registry.json.";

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
  try {
    if (!registry.has_parent_path()) return;
    fs::path dir = registry.parent_path() / "registry-snapshots";
    std::error_code ec;
    private_mode::create_private_directories(dir, ec);
    if (ec) return;

    bool throttle_known = true;
    std::optional<fs::file_time_type> newest_time;
    uintmax_t newest_size = 0;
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
      }
    }
    if (throttle_known && newest_time) {
      auto now = fs::file_time_type::clock::now();
      if (*newest_time <= now) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *newest_time);
        if (age <= kThrottle - std::chrono::seconds(1) && size > newest_size / 10) return;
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

}  // namespace jiv::state
