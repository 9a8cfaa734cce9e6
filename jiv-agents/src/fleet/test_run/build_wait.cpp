/*
 * Finds out whether a cargo is waiting for the build slot on behalf of a checkout, and keeps the
 * once-per-pid notice files of builds that run beside another. The lookup walks up from a path
 * towards the repository root; at each level it reads one JSON marker, checks its pid against the
 * process table and deletes the marker when they do not match. The public functions at the end
 * reshape that answer into a start time or a sentence. The state lives in files alone, so even a
 * query can delete something.
 */
#include "fleet/test_run/build_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/probes.h"
#include "fleet/test_run/internal/shared.h"
#include "os/safe_read/safe_read.h"

namespace jiv::test_run {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkerCap = std::size_t{1} << 20;

// A pid field: a non-negative integer that fits, else 0.
std::int32_t pid_field(const nlohmann::json& j, const char* key) {
  // The JSON library stores a non-negative parsed integer as unsigned, so that form is bounded
  // before the cast and cannot wrap into a plausible pid. 2147483647 is kept, while 2147483648, -4
  // and the string "1" give 0, which live_waiter treats as no process.
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(v) : 0;
  }
  auto v = it->get<std::int64_t>();
  return v >= 0 && v <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(v) : 0;
}

// An unreadable start counts as the latest possible one, so that no process can
// prove it wrote the marker.
std::int64_t since_field(const nlohmann::json& j) {
  auto it = j.find("since_ms");
  if (it == j.end() || !it->is_number_integer()) return std::numeric_limits<std::int64_t>::max();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                      : std::numeric_limits<std::int64_t>::max();
  }
  return it->get<std::int64_t>();
}

// Reads a whole file name as a pid, allowing one leading +: "+12" gives 12, while "++12", "-3",
// "12a", an empty name or a number past 32 bits give none. Zero is a valid result here; the sweep
// decides what it means.
std::optional<std::uint32_t> marker_pid(const std::string& name) {
  std::string_view s = name;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

fs::path beside_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "jiv-cargo-beside";
}

}  // namespace

bool first_beside_notice(std::uint32_t pid) {
  const fs::path dir = beside_dir();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0777);
  if (!internal::real_directory(dir)) return false;
  const fs::path marker = dir / std::to_string(pid);
  // O_EXCL makes the existence test and the creation one step, so of several callers with the same
  // pid only one gets a descriptor. Other open failures also answer false: no notice rather than a
  // repeated one.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  ::close(fd);
  sweep_dead_cargo_markers(dir);
  return true;
}

void sweep_dead_cargo_markers(const fs::path& dir) {
  if (!internal::real_directory(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (!text::valid_utf8(name)) continue;
    auto pid = marker_pid(name);
    if (!pid) continue;
    // Signal 0 to pid 0 or past the pid range would probe a group, never the one
    // process the marker names: such a marker names no live cargo.
    bool dead = true;
    if (*pid > 0 && *pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
      dead = ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno != EPERM;
    if (dead) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

std::optional<BuildWait> live_waiter(const fs::path& dir, std::string_view key) {
  const fs::path marker = dir / (claims::encode_key(key) + ".json");
  auto text = safe_read::read_regular(marker, kMarkerCap);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  // Valid JSON of another type, such as [], becomes an empty object, so its pid reads as 0 and the
  // marker is deleted below. Text that does not parse has already returned and keeps its file.
  if (!j.is_object()) j = nlohmann::json::object();
  const std::int32_t pid = pid_field(j, "pid");
  const std::int64_t since = since_field(j);
  bool live = false;
  if (pid > 0) {
    auto probe = claims::probe_pid(pid);
    // A process that started after the wait began merely reuses the pid: with since 1000, a start
    // of 900 is live and 1500 is not. A missing since_ms reads as the int64 maximum, so an alive
    // process passes. Access denied counts as live without comparing starts.
    live = probe.kind == claims::PidProbe::Kind::AccessDenied ||
           (probe.kind == claims::PidProbe::Kind::Alive && probe.start_ms <= since);
  }
  if (!live) {
    std::error_code ec;
    fs::remove(marker, ec);
    return std::nullopt;
  }
  BuildWait w;
  auto holder = j.find("holder");
  w.holder = holder != j.end() && holder->is_string() ? holder->get<std::string>() : "another cargo";
  w.since_ms = since;
  w.cargo_pid = pid_field(j, "cargo_pid");
  return w;
}

std::optional<BuildWait> build_wait_in(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::canonical(path, ec);
  if (ec) at = path;
  while (true) {
    if (auto w = live_waiter(dir, text::utf8_lossy(at.native()))) return w;
    // The marker is looked up before .git is tested, so the repository root can still cover its
    // subdirectories. A .git that is a file, as in a linked worktree, ends the walk too.
    if (fs::exists(at / ".git", ec)) return std::nullopt;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

std::optional<std::int64_t> build_wait_since_ms(const fs::path& dir) {
  auto waiters = claims::build_waiters_dir();
  if (!waiters) return std::nullopt;
  auto w = build_wait_in(*waiters, dir);
  if (!w) return std::nullopt;
  return w->since_ms;
}

std::optional<std::string> build_hold_message(const fs::path& path) {
  auto dir = claims::build_waiters_dir();
  if (!dir) return std::nullopt;
  auto w = build_wait_in(*dir, path);
  if (!w) return std::nullopt;
  // A wait behind the load cap has no holder to name as building.
  if (w->holder == "no holder; the load caps the compile slots") return "held for cargo build admission: " + w->holder;
  return "held for cargo build admission: " + w->holder + " is building";
}

}  // namespace jiv::test_run
