#include "mail/notice_route/notice_route.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::notice_route {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kOpenSecs = 86399;
constexpr std::size_t kReadCap = std::size_t{64} << 20;
// A writer that cannot take the lock in this time drops its record rather than
// hold up the notice it has already sent.
constexpr std::chrono::milliseconds kLockWait{5000};

std::int64_t now_secs() { return static_cast<std::int64_t>(time_text::now_epoch_secs()); }

// A `ts` that is not an integer counts as sent at the epoch.
std::int64_t sent_at(const nlohmann::json& entry) {
  if (!entry.is_object()) return 0;
  auto ts = entry.find("ts");
  if (ts == entry.end()) return 0;
  if (ts->is_number_unsigned()) {
    auto v = ts->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  }
  if (ts->is_number_integer()) return ts->get<std::int64_t>();
  return 0;
}

bool is_open(const nlohmann::json& entry, std::int64_t now) {
  const std::int64_t at = sent_at(entry);
  // An age past the range of the type is older than any day.
  if (at < 0 && now > INT64_MAX + at) return false;
  return now - at <= kOpenSecs;
}

std::map<std::string, nlohmann::json> read_sent_at(const fs::path& file) {
  std::map<std::string, nlohmann::json> out;
  auto text = safe_read::read_regular(file, kReadCap);
  if (!text) return out;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return out;
  for (auto& [key, value] : doc.items()) out.emplace(key, std::move(value));
  return out;
}

}  // namespace

Result<fs::path, std::string> notice_route_dir() {
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path parent = home.parent_path();
  if (parent.empty() || parent == home) return Err(std::string("notice_route: no agents home parent"));
  return parent / "notice-route";
}

std::map<std::string, nlohmann::json> read_sent() {
  auto dir = notice_route_dir();
  if (!dir) return {};
  return read_sent_at(*dir / "sent.json");
}

std::map<std::string, std::uint32_t> open_notice_counts() {
  const std::int64_t now = now_secs();
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [key, entry] : read_sent()) {
    if (!entry.is_object()) continue;
    auto scope = entry.find("scope");
    if (scope == entry.end() || !scope->is_string() || !is_open(entry, now)) continue;
    ++counts[scope->get<std::string>()];
  }
  return counts;
}

void record_sent_notice(std::string_view key, std::string_view scope) {
  auto dir = notice_route_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  const fs::path file = *dir / "sent.json";
  // The read, the edit and the replace are one step under the lock: a writer
  // that read before another's rename would otherwise put back the old file.
  auto lock = file_lock::lock_exclusive(*dir / "sent.json.lock", kLockWait);
  if (!lock) return;
  const std::int64_t now = now_secs();
  auto entries = read_sent_at(file);
  std::erase_if(entries, [&](const auto& kv) { return !is_open(kv.second, now); });
  // Both the file's members and each entry's keys come out in byte order,
  // which is the file's form ("scope" before "ts").
  entries[std::string(key)] = nlohmann::json{{"scope", std::string(scope)}, {"ts", now}};
  const nlohmann::json doc(entries);
  (void)atomic_file::write_file_atomic(file, doc.dump());
}

}  // namespace jiv::notice_route
