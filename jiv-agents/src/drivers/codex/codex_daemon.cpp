#include "drivers/codex/codex_daemon.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_readiness.h"
#include "home/paths/codex_home.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::codex_daemon {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// A start member's value: a non-negative integer or a string of decimal digits.
std::optional<std::uint64_t> token_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v.get_ref<const std::string&>());
}

// The first member that yields a value decides; a 0 there counts as no start time.
std::optional<std::uint64_t> start_time_of(const Json& doc, std::uint32_t pid) {
  for (const char* key : {"processStartToken", "process_start_time", "startTime"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (auto v = token_value(*it)) return *v == 0 ? std::nullopt : v;
  }
  auto it = doc.find("processStartTime");
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    auto v = token_value(*it);
    return v && *v != 0 ? v : std::nullopt;
  }
  // Codex writes a date here; the live process's own start time stands in for it.
  if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
    auto live = process_proof::process_start_time(pid);
    return live && *live != 0 ? live : std::nullopt;
  }
  return std::nullopt;
}

std::string os_message(int err) { return std::strerror(err); }

}  // namespace

fs::path daemon_codex_home() {
  // The one Codex home rule, so the daemon this starts is the one delivery connects to;
  // only a missing HOME differs, leaving the home relative to the working directory.
  return paths::codex_home().value_or(fs::path(".codex"));
}

CodexDaemonAdapter::CodexDaemonAdapter(fs::path pid_file, fs::path lock_file, fs::path control_socket)
    : pid_file_(std::move(pid_file)), lock_file_(std::move(lock_file)), control_socket_(std::move(control_socket)) {
  state_file_ = pid_file_.parent_path() / "jiv-harness-daemon.json";
  probe = [](const fs::path& socket) { return codex_inject::probe_codex_app_server(socket); };
  program = codex_daemon_readiness::codex_program();
}

CodexDaemonAdapter CodexDaemonAdapter::from_environment() {
  fs::path home = daemon_codex_home();
  fs::path dir = home / "app-server-daemon";
  CodexDaemonAdapter a(dir / "daemon.pid", dir / "jiv-harness-daemon.lock",
                       home / "app-server-control" / "app-server-control.sock");
  a.fallback_pid_file_ = dir / "app-server.pid";
  return a;
}

Result<DaemonState, DaemonError> CodexDaemonAdapter::parse_state(std::string_view text) const {
  std::string why;
  auto doc = json_text::parse(text, &why);
  if (!doc) return Err(DaemonError{why});
  if (!doc->is_object()) return Err(DaemonError{"missing pid"});
  auto pid_it = doc->find("pid");
  if (pid_it == doc->end() || !pid_it->is_number_integer() || pid_it->get<std::int64_t>() == 0)
    return Err(DaemonError{"missing pid"});
  auto pid = static_cast<std::uint32_t>(pid_it->get<std::int64_t>());
  auto start = start_time_of(*doc, pid);
  if (!start) return Err(DaemonError{"missing process start time"});
  std::string endpoint = text::utf8_lossy(control_socket_.native());
  if (endpoint.empty()) return Err(DaemonError{"missing daemon endpoint"});
  (*doc)["processStartToken"] = *start;
  return DaemonState::with_optional_process_identity(pid, start, std::move(endpoint), fmt::format("{}:{}", pid, *start),
                                                     std::move(*doc));
}

Result<std::string, DaemonError> CodexDaemonAdapter::serialize_state(const DaemonState& state) const {
  return json_text::compact_dumps(state.document, false);
}

Result<DaemonState, std::string> CodexDaemonAdapter::provider_state() const {
  fs::path file = pid_file_;
  std::error_code ec;
  if (fallback_pid_file_ && !fs::exists(pid_file_, ec)) file = *fallback_pid_file_;
  auto text = safe_read::read_regular(file, safe_read::kSmallRecordCap);
  if (!text) return Err("read Codex daemon state: " + os_message(text.error().err ? text.error().err : EIO));
  auto parsed = parse_state(*text);
  if (!parsed) return Err(parsed.error().message());
  return *parsed;
}

bool CodexDaemonAdapter::is_healthy(const DaemonState&) const {
  std::error_code ec;
  if (!fs::exists(fs::status(control_socket_, ec)) || ec) return false;
  return probe(control_socket_);
}

bool state_is_alive(const DaemonState& state) {
  if (!state.pid || *state.pid <= 1 || *state.pid > 0x7fffffffu) return false;
  if (::kill(static_cast<pid_t>(*state.pid), 0) != 0) return false;
  auto live = process_proof::process_start_time(*state.pid);
  if (!live || !state.process_start) return true;
  // A live pid started at another time is a different process wearing a reused pid.
  return process_proof::same_start_time(*state.process_start, *live);
}

std::optional<DaemonState> CodexDaemonAdapter::healthy_state(const DaemonState& state) const {
  if (!state_is_alive(state) || !is_healthy(state)) return std::nullopt;
  return state;
}

Result<DaemonState, DaemonError> CodexDaemonAdapter::boot(const Bounds& bounds) const {
  if (auto own = provider_state()) {
    if (auto healthy = healthy_state(*own)) return *healthy;
  }
  bounded_cmd::Command cmd(program, {"app-server", "daemon", "start"});
  // Output is discarded (not kept); the bound keeps a hung start from holding the lock.
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), bounds.start_secs);
  if (!ran)
    return Err(DaemonError{"codex app-server daemon start: " +
                           (ran.error().os_error ? os_message(ran.error().os_error) : ran.error().text)});
  if (ran->signal() == SIGKILL && !ran->exit_code())
    return Err(DaemonError{fmt::format("codex app-server daemon start timed out after {}s", bounds.start_secs)});
  if (!ran->success())
    return Err(DaemonError{fmt::format("codex app-server daemon start exited {}", ran->exit_code().value_or(1))});
  auto deadline = std::chrono::steady_clock::now() + bounds.boot_wait;
  for (;;) {
    if (auto own = provider_state()) {
      if (auto healthy = healthy_state(*own)) return *healthy;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(bounds.poll);
  }
  return Err(DaemonError{fmt::format("Codex daemon did not pass initialize handshake within {}s ({})",
                                     std::chrono::duration_cast<std::chrono::seconds>(bounds.boot_wait).count(),
                                     control_socket_.string())});
}

Result<EnsureResult, DaemonError> ensure_with(const CodexDaemonAdapter& adapter, const Bounds& bounds) {
  namespace hd = harness_daemon;
  const std::string_view harness = CodexDaemonAdapter::kHarness;
  auto lock = file_lock::lock_exclusive(adapter.lock_file(), bounds.lock_wait, std::chrono::milliseconds(25));
  if (!lock) {
    if (lock.error().kind == file_lock::LockError::Kind::busy)
      return Err(DaemonError{fmt::format(
          "harness=codex observed=busy daemon state lock {} held past {}ms; remedy=retry when the other ensure ends",
          adapter.lock_file().string(), bounds.lock_wait.count())});
    return Err(DaemonError{hd::detail::lock_error(harness, adapter.lock_file())});
  }
  JIV_ASSIGN_OR_RETURN(auto text, hd::detail::read_state_text(harness, adapter.state_file()));
  if (text) {
    // An unparsable record is replaced by the boot below, as a stale one is.
    if (auto parsed = adapter.parse_state(*text)) {
      if (auto healthy = adapter.healthy_state(*parsed)) {
        if (!hd::same_state(*healthy, *parsed)) JIV_TRY(hd::persist_state(adapter, *healthy));
        return hd::success(harness, std::move(*healthy), true);
      }
    }
  }
  auto booted = adapter.boot(bounds);
  if (!booted) return Err(DaemonError{hd::detail::boot_error(harness, booted.error().message())});
  auto healthy = adapter.healthy_state(*booted);
  if (!healthy) return Err(DaemonError{hd::detail::probe_error(harness)});
  JIV_TRY(hd::persist_state(adapter, *healthy));
  return hd::success(harness, std::move(*healthy), false);
}

static_assert(harness_daemon::HarnessDaemonAdapter<CodexDaemonAdapter>);

Result<EnsureResult, DaemonError> ensure_codex_daemon() { return ensure_with(CodexDaemonAdapter::from_environment()); }

}  // namespace jiv::codex_daemon
