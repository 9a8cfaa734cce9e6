#pragma once
// Replacing and stopping the daemon, and telling whether the running daemon is
// the build on disk. Every decision is made afresh from the socket, the lock
// file, the process table and the daemon's own status answer; nothing is kept
// between calls. A pid is signalled only while it provably names the daemon.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "client/rpc/client.h"
#include "home/paths/paths.h"
#include "protocol/wire/drift.h"

namespace jiv::client {

/// A pid with the start time that proves it, when one is known.
struct DaemonIdentity {
  uint32_t pid = 0;
  std::optional<uint64_t> start_time;  ///< microseconds since the epoch
};

/// A successful restart.
struct RestartOutcome {
  std::optional<uint32_t> old_pid;  ///< the daemon stopped, found or passed over
  uint32_t new_pid = 0;             ///< the daemon that runs now
  bool killed = false;              ///< SIGKILL was sent
  std::optional<std::string> note;  ///< one line on an unusual path
};

/// Why a restart failed.
struct RestartError {
  enum class Kind {
    term_failed,
    kill_failed,
    survived_kill,
    lock_stayed_held,
    lock_holder_unknown,
    missing_daemon_pid,
    client,
  } kind;
  uint32_t pid = 0;
  std::string text;               ///< term/kill: the system's text; lock_stayed_held: the description
  uint64_t seconds = 0;           ///< lock_stayed_held: the budget's whole seconds
  std::optional<ClientError> error;  ///< client: the exchange's failure

  RestartError(Kind kind, uint32_t pid = 0, std::string text = {}) : kind(kind), pid(pid), text(std::move(text)) {}
  static RestartError of(ClientError e);
  std::string message() const;
};

/// The daemon status request every operation here sends.
protocol::Request status_request();

/// Drift from an `agent.status` result (never `down`).
drift::DriftState drift_from_status(const json_text::Json& result);

/// Whether the running daemon is the installed build: `down` when none runs.
drift::DriftState check_daemon_drift(const paths::AgentsHome& home);

/// The running daemon's pid from its status answer.
Result<uint32_t, RestartError> read_daemon_pid(const paths::AgentsHome& home);

/// What sending a signal did.
struct SignalSent {
  enum class Kind { delivered, no_such_process, failed } kind;
  std::string error;  ///< failed: the system's text
};

/// Sends `sig` to `pid`; with a start time only through a handle pinned on that
/// process, so a reused pid is never signalled (it reads as no such process).
SignalSent send_signal(const DaemonIdentity& who, int sig);

/// 5 s up to one runnable task per processor, 30 s at eight or more, 30 s when
/// the load cannot be read.
std::chrono::seconds teardown_bound();
/// The same over given readings.
std::chrono::seconds teardown_bound_for(std::optional<double> load_1m, unsigned processors);

/// How a terminated daemon ended.
enum class Ended { terminated, killed, survived };

/// SIGTERM, up to `grace` for it to go, then SIGKILL and the teardown bound.
Result<Ended, RestartError> terminate_confirmed(const DaemonIdentity& who, std::chrono::milliseconds grace);

/// What the lock file says about the lock.
struct LockObservation {
  enum class Kind { free, held_by, held_no_pid } kind;
  uint32_t pid = 0;
};
LockObservation lock_observation(const paths::AgentsHome& home);

/// "old pid N still alive|gone; <lock>; no new daemon answered".
std::string describe_lock_wait(uint32_t old_pid, bool alive, const LockObservation& lock);

/// The wait after the old daemon went: the lock cleared, or a new daemon answered.
struct LockWait {
  enum class Kind { lock_free, rebound } kind;
  uint32_t pid = 0;  ///< rebound: the new daemon
};
Result<LockWait, RestartError> await_lock_free_or_rebound(const paths::AgentsHome& home, const DaemonIdentity& old,
                                                          std::chrono::milliseconds budget);

/// True when the failure is worth retrying while a daemon comes up.
bool restart_transition_error(const RestartError& e);

/// Brings up a daemon (or finds one) and returns the pid that answers.
Result<uint32_t, RestartError> start_fresh(const paths::AgentsHome& home, const std::filesystem::path& daemon_bin);

/// Stops the running daemon (by force for a wedged one) and brings up a fresh
/// one, or adopts one another client started meanwhile.
Result<RestartOutcome, RestartError> restart_daemon(const paths::AgentsHome& home,
                                                    const std::filesystem::path& daemon_bin, bool force);

/// How a stop ended.
struct StopOutcome {
  enum class Kind { not_running, stopped, killed } kind;
  uint32_t pid = 0;
};

/// Stops the running daemon: SIGTERM, and SIGKILL after a 30 s grace. No daemon,
/// an error answer, or a pid that does not prove to be the daemon's own process
/// count as not running; a daemon that cannot be asked, or answers without its
/// pid, fails the stop.
Result<StopOutcome, RestartError> stop_daemon(const paths::AgentsHome& home);

/// Before a removal: a drifted daemon is replaced (alone) so the removal runs
/// under the clean-up rules of the build on disk. The restart's failure, or
/// nothing when the daemon is not drifted or was replaced.
std::optional<RestartError> restart_daemon_for_rm(const paths::AgentsHome& home);

/// After a removal whose call failed: what the registry says about the target.
/// "jiv-agents: rm <target>: <error>; <verdict>".
std::string rm_failure_line(const std::string& target, const std::string& error, const paths::AgentsHome& home);

}  // namespace jiv::client
