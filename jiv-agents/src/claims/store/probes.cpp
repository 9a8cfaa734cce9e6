#include "claims/store/probes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "base/text/text.h"
#include "os/census/census.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claims {

std::int64_t start_time_tolerance_ms() {
  return static_cast<std::int64_t>(process_proof::kStartTimeToleranceMicros / 1000);
}

bool started_by(std::int64_t start_ms, std::int64_t acquired_at) {
  return start_ms <= acquired_at || start_ms - acquired_at <= start_time_tolerance_ms();
}

std::string hostname() {
  char buf[257] = {};
  if (gethostname(buf, 256) != 0) return {};
  buf[256] = '\0';
  return text::utf8_lossy(std::string(buf));
}

namespace {

// Read as plain bytes: a file stream would wake the stream and locale machinery
// of a process that may use none of it, for one short line.
std::string first_line_of(const char* path) {
  auto head = safe_read::read_regular_prefix(path, safe_read::kSmallRecordCap);
  if (!head) return {};
  std::string_view text = *head;
  return std::string(text::trim(text.substr(0, text.find('\n'))));
}

}  // namespace

std::string platform_machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto id = first_line_of(p);
    if (!id.empty()) return text::utf8_lossy(id);
  }
  return {};
}

std::string machine_id() {
  static std::once_flag once;
  static std::string cache;
  std::call_once(once, [] { cache = platform_machine_id(); });
  return cache;
}

bool is_same_machine_as(const std::string& host, const std::optional<std::string>& mid,
                        const std::string& our_machine_id, const std::string& our_host) {
  if (mid && !mid->empty()) {
    // Unknown here: the claim may be another machine's, and judging it ours would let
    // this machine probe (and take over) a process it cannot see.
    if (our_machine_id.empty()) return false;
    return our_machine_id == *mid;
  }
  if (!host.empty()) return host == our_host;
  return false;
}

bool is_same_machine(const std::string& host, const std::optional<std::string>& mid) {
  if (mid && !mid->empty()) return is_same_machine_as(host, mid, machine_id(), {});
  return is_same_machine_as(host, mid, {}, host.empty() ? std::string() : hostname());
}

PidProbe probe_pid(std::int64_t pid) {
  // A pid outside the process-id range would reach kill() as a process group, 0 or -1.
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return {};
  errno = 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == EPERM || errno == EACCES) {
      // The kernel still shows its stat line to other users; only a process we cannot
      // read at all stays AccessDenied.
      if (census::pid_is_zombie(pid)) return {};
      auto start = census::start_time_micros(pid);
      if (!start) return {PidProbe::Kind::AccessDenied, 0};
      return {PidProbe::Kind::Alive, static_cast<std::int64_t>(*start / 1000)};
    }
    return {};
  }
  if (census::pid_is_zombie(pid)) return {};
  auto start = census::start_time_micros(pid);
  if (!start) {
    // Exists but its stat line cannot be read (gone in between, or hidden): no proof either way.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return {};
    return {PidProbe::Kind::AccessDenied, 0};
  }
  return {PidProbe::Kind::Alive, static_cast<std::int64_t>(*start / 1000)};
}

std::optional<std::int64_t> process_create_time_ms(std::int64_t pid) {
  auto p = probe_pid(pid);
  if (p.kind != PidProbe::Kind::Alive) return std::nullopt;
  return p.start_ms;
}

bool pid_dies_with_session(const std::optional<std::string>& harness) {
  std::string_view h = harness ? text::trim(*harness, text::Blanks::Unicode) : std::string_view();
  if (h.empty()) return true;
  if (h.size() != 5) return true;
  std::string low;
  for (char c : h) low.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return low != "codex";
}

}  // namespace jiv::claims
