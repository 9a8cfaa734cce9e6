#pragma once
// The generic keeper of a shared harness daemon (Claude's supervisor, the Codex
// app-server, the OpenCode server). The framework knows nothing of a harness: the
// adapter says what its state file holds, how health is probed and how a daemon is
// brought up; the framework serialises every ensure under the adapter's lock file.

#include <sys/file.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::harness_daemon {

/// A failure of the framework or of an adapter step, as the one line callers show.
struct DaemonError {
  std::string text;
  std::string message() const { return text; }
};

/// The recorded state of one daemon; built only through with_optional_process_identity.
struct DaemonState {
  std::optional<std::uint32_t> pid;            ///< process id of the daemon
  std::optional<std::uint64_t> process_start;  ///< its start time, in the adapter's unit
  std::string endpoint;                        ///< where the daemon is reached; never empty
  std::string incarnation;                     ///< this run of the daemon; never empty
  json_text::Json document;                    ///< the adapter's whole record (what the state file holds)

  /// Checks, in order: a present pid is not 0, a present start is not 0, a start has
  /// a pid, the endpoint and the incarnation are not empty; the first failure is the error.
  static Result<DaemonState, DaemonError> with_optional_process_identity(std::optional<std::uint32_t> pid,
                                                                         std::optional<std::uint64_t> process_start,
                                                                         std::string endpoint, std::string incarnation,
                                                                         json_text::Json document);
};

/// True when the two states agree in all five fields (document by JSON equality).
bool same_state(const DaemonState& a, const DaemonState& b);

/// What a caller is told about the daemon it will use; stamped into spawn results.
struct DaemonReceipt {
  std::string harness;
  std::string durability;  ///< always "daemon-owned"
  std::string incarnation;
  std::string endpoint;
};

/// The success of ensure_harness_daemon.
struct EnsureResult {
  DaemonState state;
  DaemonReceipt receipt;
  bool reused = false;  ///< the recorded daemon was kept (false: a new one was booted)
};

/// What a harness provides. Switches are compile-time constants of the adapter type.
template <class A>
concept HarnessDaemonAdapter = requires(const A& a, const DaemonState& s, std::string_view text) {
  { A::kHarness } -> std::convertible_to<std::string_view>;
  { A::kReplaceUnparsableState } -> std::convertible_to<bool>;
  { A::kStopStaleDaemon } -> std::convertible_to<bool>;
  { a.state_file() } -> std::convertible_to<std::filesystem::path>;
  { a.lock_file() } -> std::convertible_to<std::filesystem::path>;
  { a.parse_state(text) } -> std::same_as<Result<DaemonState, DaemonError>>;
  { a.healthy_state(s) } -> std::same_as<std::optional<DaemonState>>;
  { a.is_healthy(s) } -> std::same_as<bool>;
  { a.boot() } -> std::same_as<Result<DaemonState, DaemonError>>;
  { a.serialize_state(s) } -> std::same_as<Result<std::string, DaemonError>>;
};

/// An open descriptor holding a flock; closing it (destruction) releases the lock.
class LockFd {
 public:
  LockFd() = default;
  explicit LockFd(int fd) : fd_(fd) {}
  LockFd(LockFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFd& operator=(LockFd&& o) noexcept;
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  ~LockFd();
  /// The descriptor.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// Creates the lock file's directories, opens it (0666 before the umask, never
/// truncated) and applies flock(`operation`); nothing on any failure.
std::optional<LockFd> lock_with(const std::filesystem::path& path, int operation);

/// lock_with, exclusive and non-blocking: tells whether another caller is mid-transaction.
std::optional<LockFd> try_acquire_lock(const std::filesystem::path& path);

/// Replaces the file at `path` with `bytes` atomically (synced before and after the rename).
Result<void, DaemonError> write_state(const std::filesystem::path& path, std::string_view bytes);

/// The receipt and result for a state.
EnsureResult success(std::string_view harness, DaemonState state, bool reused);

/// Reads the start time of a live process (microseconds); replaceable in tests.
using StartTimeReader = std::function<std::optional<std::uint64_t>(std::uint32_t)>;

/// Sends SIGTERM to a recorded daemon before a new boot, only when the pid (at least
/// 2) still exists and its start time is readable and matches the record within the
/// shared tolerance: a pid we cannot prove is ours is never signalled. Returns
/// whether it signalled.
bool stop_stale_daemon(const DaemonState& recorded, const StartTimeReader& start_time);
bool stop_stale_daemon(const DaemonState& recorded);

namespace detail {
/// The state file as text: the text, nothing when it does not exist, or the read error.
Result<std::optional<std::string>, DaemonError> read_state_text(std::string_view harness,
                                                                const std::filesystem::path& path);
std::string lock_error(std::string_view harness, const std::filesystem::path& lock);
std::string unparsable_error(std::string_view harness, const std::filesystem::path& state, const std::string& why);
std::string boot_error(std::string_view harness, const std::string& why);
std::string probe_error(std::string_view harness);
std::string serialize_error(std::string_view harness, const std::string& why);
std::string persist_error(std::string_view harness, const std::string& why);
}  // namespace detail

/// Serialises the state with the adapter and writes the state file.
template <HarnessDaemonAdapter A>
Result<void, DaemonError> persist_state(const A& adapter, const DaemonState& state) {
  auto bytes = adapter.serialize_state(state);
  if (!bytes) return Err(DaemonError{detail::serialize_error(A::kHarness, bytes.error().message())});
  auto wrote = write_state(adapter.state_file(), *bytes);
  if (!wrote) return Err(DaemonError{detail::persist_error(A::kHarness, wrote.error().message())});
  return {};
}

/// Makes sure the adapter's daemon is up and healthy: under the adapter's lock,
/// keeps a recorded daemon that passes the probe, otherwise boots one, and records
/// the healthy state. Blocks while another caller holds the lock.
template <HarnessDaemonAdapter A>
Result<EnsureResult, DaemonError> ensure_harness_daemon(const A& adapter) {
  const std::string_view harness = A::kHarness;
  auto lock = lock_with(adapter.lock_file(), LOCK_EX);
  if (!lock) return Err(DaemonError{detail::lock_error(harness, adapter.lock_file())});
  JIV_ASSIGN_OR_RETURN(auto text, detail::read_state_text(harness, adapter.state_file()));
  std::optional<DaemonState> recorded;
  if (text) {
    auto parsed = adapter.parse_state(*text);
    if (parsed) {
      recorded = std::move(*parsed);
      if (auto healthy = adapter.healthy_state(*recorded)) {
        if (!same_state(*healthy, *recorded)) JIV_TRY(persist_state(adapter, *healthy));
        return success(harness, std::move(*healthy), true);
      }
    } else if (!A::kReplaceUnparsableState) {
      return Err(DaemonError{detail::unparsable_error(harness, adapter.state_file(), parsed.error().message())});
    }
  }
  if constexpr (A::kStopStaleDaemon) {
    if (recorded) stop_stale_daemon(*recorded);
  }
  auto booted = adapter.boot();
  if (!booted) return Err(DaemonError{detail::boot_error(harness, booted.error().message())});
  auto healthy = adapter.healthy_state(*booted);
  if (!healthy) return Err(DaemonError{detail::probe_error(harness)});
  JIV_TRY(persist_state(adapter, *healthy));
  return success(harness, std::move(*healthy), false);
}

}  // namespace jiv::harness_daemon
