/*
 * Keeps a JSON array of removed sessions on disk, pruned as it grows. A record is built first,
 * then handed to a locked read-modify-write that drops expired elements, appends the new one and
 * replaces the file. Expiry is applied only during such a write, so dead elements can stay in the
 * file until the next record.
 */
#include "registry/cleanup/rm_tombstone.h"

#include <limits>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::rm_tombstone {

namespace fs = std::filesystem;

fs::path tombstones_path(const fs::path& agents_home) { return agents_home / "rm_tombstones.json"; }

int64_t now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

bool alive(const Json& t, int64_t now) {
  if (!t.is_object()) return false;
  auto at = t.find("removed_at");
  if (at == t.end() || !at->is_number_integer()) return false;
  // Checked before the signed conversion, where 18446744073709551615 would turn into -1; at a
  // `now` of 1000 that is an age of 1001, which would count as alive.
  if (at->is_number_unsigned() && at->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return false;
  int64_t stamp = at->get<int64_t>();
  int64_t age;
  // On overflow the age is pinned to the end it ran past: a hugely negative stamp becomes the
  // greatest age and is dead, a hugely positive one against a negative `now` the smallest and is
  // alive.
  if (__builtin_sub_overflow(now, stamp, &age))
    age = stamp > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return age <= kRetentionSecs;
}

Result<void, std::string> update_json_array(const fs::path& file, const std::function<void(Json&)>& change) {
  auto lock = file_lock::lock_exclusive(fs::path(file.string() + ".lock"), kLockWait, std::chrono::milliseconds(25));
  if (!lock) return Err("state io error: " + lock.error().message());
  Json array = Json::array();
  if (auto text = safe_read::read_regular(file, safe_read::kStateDocCap)) {
    auto parsed = json_text::parse(*text);
    if (parsed && parsed->is_array()) array = std::move(*parsed);
  }
  // The lock is still held here, so `change` must not call back into an update of the same file:
  // it would wait for its own caller.
  change(array);
  auto w = atomic_file::write_file_atomic(file, json_text::compact_dumps(array));
  if (!w) return Err(w.error().message());
  return {};
}

Result<void, std::string> record(const fs::path& agents_home, const std::string& harness, const std::string& session_id,
                                 const std::string& short_id, const std::string& name, const std::string& cwd,
                                 const std::string& host_mode) {
  return record_at(agents_home, harness, session_id, short_id, name, cwd, host_mode, now_secs());
}

Result<void, std::string> record_at(const fs::path& agents_home, const std::string& harness,
                                    const std::string& session_id, const std::string& short_id, const std::string& name,
                                    const std::string& cwd, const std::string& host_mode, int64_t now) {
  // Tested before the lock is taken, so a blank id creates no file and still counts as success.
  if (text::trim(session_id).empty()) return {};
  Json element = Json::object();
  element["harness"] = harness;
  element["session_id"] = session_id;
  element["short"] = short_id;
  element["name"] = name;
  element["cwd"] = cwd;
  element["host_mode"] = host_mode;
  element["removed_at"] = now;
  return update_json_array(tombstones_path(agents_home), [&](Json& array) {
    Json kept = Json::array();
    // Survivors keep their order and their unknown keys. Sessions are not deduplicated: recording
    // one twice leaves two elements until they expire.
    for (auto& e : array)
      if (alive(e, now)) kept.push_back(std::move(e));
    kept.push_back(element);
    array = std::move(kept);
  });
}

}  // namespace jiv::rm_tombstone
