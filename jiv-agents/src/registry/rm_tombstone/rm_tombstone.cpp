#include "registry/rm_tombstone/rm_tombstone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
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

std::string os_text(int err) { return std::strerror(err); }

// The writers' lock file, created readable and writable by everyone the umask
// lets through: any of the user's processes that records into the file must be
// able to take it. Waits at most kLockWait for another writer.
Result<file_lock::FileLock, std::string> take_array_lock(const fs::path& lock_path) {
  std::error_code ec;
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return Err("state io error: " + os_text(errno));
    auto lock = file_lock::try_lock_descriptor(fd, lock_path);
    if (lock) return std::move(*lock);
    if (lock.error().kind != file_lock::LockError::Kind::busy || std::chrono::steady_clock::now() >= deadline)
      return Err("state io error: " + lock.error().message());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The array's bytes into "{name}.json.{pid}.tmp" beside the target, then the
// rename. Not synced: the files are small records a lost write only ages.
Result<void, std::string> replace_unsynced(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("json.{}.tmp", ::getpid()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(os_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(os_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err(os_text(err));
  }
  return {};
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
  auto lock = take_array_lock(lock_path);
  if (!lock) return Err(lock.error());
  Json array = read_array(path).value_or(Json::array());
  change(array);
  return replace_unsynced(path, json_text::compact_dumps(array, false));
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
