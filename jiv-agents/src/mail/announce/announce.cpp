#include "mail/announce/announce.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/atomic_file/atomic_file.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "registry/doors/registry_json.h"

namespace jiv::announce {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr int kRateLimit = 6;
constexpr int64_t kRateWindowS = 3599;
constexpr int64_t kLifetimeS = 86'400;  // the fixed "24h" of a fleet-wide notice
constexpr uint64_t kDefaultMaxBytes = 5'242'880;
constexpr uint64_t kDefaultRetain = 5;

uint64_t env_count(const char* name, uint64_t fallback) {
  auto v = env::var(name);
  if (!v) return fallback;
  auto n = text::parse_decimal<uint64_t>(*v);
  return n && *n > 0 ? *n : fallback;
}

/// The bus lock's time-out: JIV_BUS_LOCK_TIMEOUT_SECS when it is a positive,
/// finite number of seconds, else 5 s.
std::chrono::milliseconds lock_timeout() {
  constexpr std::chrono::milliseconds fallback{5000};
  auto v = env::var("JIV_BUS_LOCK_TIMEOUT_SECS");
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  const double secs = std::strtod(v->c_str(), &end);
  if (errno != 0 || end != v->c_str() + v->size() || !std::isfinite(secs) || secs <= 0 || secs > 1e9) return fallback;
  return std::chrono::milliseconds(std::max<int64_t>(1, static_cast<int64_t>(std::llround(secs * 1000))));
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

fs::path generation(const fs::path& bus, uint64_t n) {
  fs::path p = bus;
  p += "." + std::to_string(n);
  return p;
}

/// Moves the live file to generation 1 when it has reached the size limit; the
/// caller holds the bus lock.
void rotate_when_due(const fs::path& bus) {
  std::error_code ec;
  const auto size = fs::file_size(bus, ec);
  if (ec || size < env_count("JIV_BUS_MAX_BYTES", kDefaultMaxBytes)) return;
  const uint64_t retain = env_count("JIV_BUS_RETAIN", kDefaultRetain);
  fs::remove(generation(bus, retain), ec);
  for (uint64_t n = retain; n >= 2; --n) fs::rename(generation(bus, n - 1), generation(bus, n), ec);
  fs::rename(bus, generation(bus, 1), ec);
}

std::optional<std::string> row_session_id(const Json& row) {
  if (auto h = row.find("harness_session_id"); h != row.end() && h->is_string() && !h->get<std::string>().empty())
    return h->get<std::string>();
  std::string harness;
  if (auto h = row.find("harness"); h != row.end() && h->is_string()) harness = h->get<std::string>();
  std::string id = registry_json::resume_session_id(row, harness);
  if (id.empty()) return std::nullopt;
  return id;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t word_count(std::string_view body) {
  std::istringstream in{std::string(body)};
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

Result<void, std::string> append_line(const fs::path& bus, const Json& line) {
  if (auto from = line.find("from"); from != line.end() && *from == "jiv")
    return Err(std::string(
        "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), or send "
        "from a session"));
  return append_line_open(bus, line);
}

}  // namespace

AnnouncePaths AnnouncePaths::from_env() {
  const fs::path home = paths::AgentsHome::from_env().path();
  fs::path root = home.parent_path();
  if (root.empty()) root = home;
  return AnnouncePaths{mail_control_drain::bus_log_path(root), home / "registry.json", root};
}

std::string new_msg_id() {
  unsigned char bytes[6] = {};
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    // Without the random source: the clock's nanoseconds and the process id.
    const auto nanos = static_cast<uint32_t>(time_text::now_epoch_nanos() % 1'000'000'000ull);
    const auto pid = static_cast<uint16_t>(::getpid());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
    bytes[4] = static_cast<unsigned char>(pid);
    bytes[5] = static_cast<unsigned char>(pid >> 8);
  }
  return "jvmail-" + text::hex_lower(bytes, sizeof bytes);
}

Result<void, std::string> append_line_open(const fs::path& bus, const Json& line) {
  const std::string bytes = json_text::compact_dumps(line, false) + "\n";
  fs::path lock_path = bus;
  lock_path += ".lock";
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return Err("bus lock dir: " + ec.message());
  const auto timeout = lock_timeout();
  auto lock = file_lock::lock_exclusive(lock_path, timeout, std::chrono::milliseconds(50));
  if (!lock) {
    if (lock.error().kind == file_lock::LockError::Kind::busy)
      return Err("bus lock timeout after " + duration_text(timeout) + " at " + lock_path.string());
    return Err("bus lock: " + lock.error().text);
  }
  rotate_when_due(bus);
  if (fs::exists(bus, ec)) fs::permissions(bus, fs::perms(0600), ec);
  const int fd = ::open(bus.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err("bus open " + bus.string() + ": " + std::strerror(errno));
  const int err = atomic_file::write_all(fd, bytes);
  ::close(fd);
  if (err != 0) return Err("bus append: " + std::string(std::strerror(err)));
  return {};
}

std::vector<Json> read_bus_segments(const fs::path& bus) {
  std::vector<Json> out;
  auto take = [&](const fs::path& p) {
    if (auto lines = mail_control_drain::read_bus(p))
      for (auto& l : *lines) out.push_back(std::move(l));
  };
  const uint64_t retain = env_count("JIV_BUS_RETAIN", kDefaultRetain);
  for (uint64_t n = retain; n >= 1; --n) take(generation(bus, n));
  take(bus);
  return out;
}

Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body, const AnnouncePaths& paths) {
  auto rows = registry_json::load_registry_entries(paths.registry);
  if (!rows) return Err("announce send: " + rows.error().message());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : *rows) {
    if (!row.is_object() || registry_json::row_terminal(row)) continue;
    auto sid = row_session_id(row);
    if (!sid) continue;
    // OpenCode's ses_ ids are case-sensitive; every other harness's id is not.
    std::string id = sid->rfind("ses_", 0) == 0 ? *sid : lower_ascii(*sid);
    std::string name = row.contains("name") && row["name"].is_string() ? row["name"].get<std::string>() : "";
    pairs.emplace_back(std::move(id), std::move(name));
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  Json audience = Json::array();
  for (const auto& p : pairs) audience.push_back(p.first);

  const auto now = time_text::now();
  const std::string target = "fleet:all";
  int sent = 0;
  Json supersedes = Json::array();
  for (const auto& line : read_bus_segments(paths.bus)) {
    if (!line.is_object() || line.value("kind", Json()) != "announce") continue;
    if (line.value("from", Json()) == from && line.contains("ts") && line["ts"].is_string())
      if (auto ts = time_text::parse_rfc3339(line["ts"].get<std::string>())) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *ts).count();
        if (age <= kRateWindowS) ++sent;
      }
    const Json meta = line.value("meta", Json());
    if (line.value("to", Json()) != target || !meta.is_object()) continue;
    const Json expires_at = meta.value("expires_at", Json());
    if (!expires_at.is_string()) continue;
    auto expiry = time_text::parse_rfc3339(expires_at.get<std::string>());
    if (!expiry || *expiry <= now) continue;
    const Json s = meta.value("subject", Json());
    if ((s.is_string() ? s.get<std::string>() : std::string()) != subject) continue;
    if (line.contains("id") && line["id"].is_string()) supersedes.push_back(line["id"]);
  }
  if (sent >= kRateLimit)
    return Err("announce: refused: rate limit is 6 announcements per rolling hour and " + text::debug_quoted(from) +
               " already sent " + std::to_string(sent));
  if (audience.empty()) return Err("announce send: no live recipients in scope " + text::debug_quoted("all"));

  const std::string id = new_msg_id();
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = time_text::rfc3339_seconds(time_text::now());
  line["thread"] = id;
  line["from"] = from;
  line["to"] = target;
  line["kind"] = "announce";
  line["to_kind"] = "fleet";
  line["word_count"] = word_count(body);
  line["meta"] = Json{{"scope", "all"},
                      {"audience", audience},
                      {"subject", subject},
                      {"expires_at", time_text::rfc3339_seconds(now + std::chrono::seconds(kLifetimeS))},
                      {"urgent", true},
                      {"supersedes", supersedes}};
  line["body"] = body;
  if (auto appended = append_line(paths.bus, line); !appended) return Err("announce send: " + appended.error());
  return id;
}

Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body) {
  return announce_all(from, subject, body, AnnouncePaths::from_env());
}

}  // namespace jiv::announce
