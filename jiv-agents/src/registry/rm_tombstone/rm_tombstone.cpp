#include "registry/rm_tombstone/rm_tombstone.h"

#include <limits>

#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::rm_tombstone {

namespace fs = std::filesystem;

namespace {

int64_t now_secs() {
  uint64_t s = time_text::now_epoch_secs();
  return s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                        : static_cast<int64_t>(s);
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Json> read_array(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_array()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

fs::path tombstones_path(const fs::path& agents_home) { return agents_home / "rm_tombstones.json"; }

bool alive(const Json& tombstone, int64_t now) {
  if (!tombstone.is_object()) return false;
  auto it = tombstone.find("removed_at");
  if (it == tombstone.end() || !it->is_number_integer()) return false;
  int64_t at = 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    at = static_cast<int64_t>(u);
  } else {
    at = it->get<int64_t>();
  }
  int64_t age = 0;
  if (__builtin_sub_overflow(now, at, &age)) age = at < 0 ? std::numeric_limits<int64_t>::max() : 0;
  return age <= kRetentionSecs;
}

Result<void, std::string> update_json_array(const fs::path& path, const std::function<void(Json&)>& change) {
  fs::path lock_path = path;
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, kLockWait);
  if (!lock) return Err("state io error: " + lock.error().message());
  Json array = read_array(path).value_or(Json::array());
  change(array);
  auto written = atomic_file::write_file_atomic(path, json_text::compact_dumps(array, false));
  if (!written) return Err(written.error().text);
  return {};
}

Result<void, std::string> record(const fs::path& agents_home, const std::string& harness, const std::string& session_id,
                                 const std::string& short_id, const std::string& name, const std::string& cwd,
                                 const std::string& host_mode) {
  int64_t now = now_secs();
  if (session_id.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return {};
  return update_json_array(tombstones_path(agents_home), [&](Json& array) {
    Json kept = Json::array();
    for (auto& t : array)
      if (alive(t, now)) kept.push_back(std::move(t));
    Json t = Json::object();
    t["harness"] = harness;
    t["session_id"] = session_id;
    t["short"] = short_id;
    t["name"] = name;
    t["cwd"] = cwd;
    t["host_mode"] = host_mode;
    t["removed_at"] = now;
    kept.push_back(std::move(t));
    array = std::move(kept);
  });
}

std::optional<RemovedTombstone> lookup_removed_beside_at(const fs::path& registry, std::string_view id, int64_t now) {
  fs::path dir = registry.has_parent_path() ? registry.parent_path() : fs::path(".");
  auto array = read_array(tombstones_path(dir));
  if (!array) return std::nullopt;
  for (auto it = array->rbegin(); it != array->rend(); ++it) {
    if (!alive(*it, now)) continue;
    std::string sid = text_of(*it, "session_id"), shrt = text_of(*it, "short");
    if (id != sid && (shrt.empty() || id != shrt)) continue;
    return RemovedTombstone{text_of(*it, "harness"),  sid, shrt, text_of(*it, "name"), text_of(*it, "cwd"),
                            text_of(*it, "host_mode")};
  }
  return std::nullopt;
}

std::optional<RemovedTombstone> lookup_removed_beside(const fs::path& registry, std::string_view id) {
  return lookup_removed_beside_at(registry, id, now_secs());
}

}  // namespace jiv::rm_tombstone
