#pragma once
// Which process a pane row's stop may signal, and what proves it is the row's:
// the row's own recorded pid while it is alive and provably the same process;
// else the process that holds the harness session now; else a proof that the
// session already stopped, or a refusal that says why nothing can be proven.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "resume/pane_stop/mux_pane.h"
#include "resume/pane_stop/session_holder.h"

namespace jiv::pane_stop {

/// Every side effect a pane stop may have, so that the stop can run against fakes.
struct PaneStopSeams {
  /// The panes of one mux session, or of every session.
  std::function<std::vector<PaneSighting>(const std::optional<std::string>& session)> pane_list;
  /// Kills a pane: true when killed, false when already absent, or the error text.
  std::function<Result<bool, std::string>(const std::string& session, uint64_t pane_id)> pane_kill;
  /// The pid is alive, signalable and, when a start time is given, started then.
  std::function<bool(uint32_t pid, std::optional<uint64_t> start)> pid_is_ours;
  /// The pid's process has ended: no such process, or only its zombie is left.
  std::function<bool(uint32_t pid)> pid_is_gone;
  /// The pid's start time, microseconds since the epoch; none when it cannot be read.
  std::function<std::optional<uint64_t>(uint32_t pid)> start_time;
  /// Who holds the row's harness session now.
  std::function<SessionHolder(const state::RegistryEntry& row)> session_holder;
  /// Sends a signal to the process that started at `start` and no other; true when delivered.
  std::function<bool(uint32_t pid, uint64_t start, int sig)> signal;
  /// Pauses the stop.
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// The real operations: the `jiv` mux pane commands, the process proofs of this
/// machine, the session holder readers, the pinned signal and a real sleep.
PaneStopSeams production_seams();

/// Sends `sig` to `pid` only while it is the process that started at `start`
/// (through a descriptor pinned on that process); true when the signal was delivered.
bool signal_pid(uint32_t pid, uint64_t start, int sig);

/// What a stop may act on.
struct StopTarget {
  /// The process to stop.
  struct Signal {
    uint32_t pid = 0;
    std::optional<uint64_t> start_time;  ///< the incarnation that may be signalled
    std::optional<std::string> note;     ///< where the pid came from, when not the row itself
    bool from_open_file = false;         ///< read from an open file: no start-time proof
  };
  /// The session is proven to have stopped.
  struct AlreadyStopped {
    std::string detail;
  };
  struct Refused {
    std::string detail;
  };
  std::variant<Signal, AlreadyStopped, Refused> v;
};

/// Resolves the row: its own pid when alive and provably its own; a pid that is
/// missing, gone or recycled turns the question to the session's holder; a live
/// pid that is not provably its own is refused.
StopTarget resolve_stop_target(const state::RegistryEntry& row, const PaneStopSeams& seams);

/// Asks who holds the row's session after its own pid proved nothing (`reason`
/// says why): a gone holder is a stop only when `exit_proven`; a single live
/// holder is the target, one read from an open file only while a live pane hosts it.
StopTarget ask_holder(const state::RegistryEntry& row, const PaneStopSeams& seams, const std::string& reason,
                      bool exit_proven);

/// What resolving a row with the real operations found, without acting on it.
struct PanePrecheck {
  enum class Kind {
    already_stopped,  ///< the stop is proven; `detail` is the evidence
    stoppable,        ///< there is a process the stop may signal
    refused,          ///< the stop cannot be proven; `detail` says why
  } kind = Kind::refused;
  std::string detail;
};

/// `resolve_stop_target` with the production seams; signals nothing.
PanePrecheck precheck_pane_stop(const state::RegistryEntry& row);

}  // namespace jiv::pane_stop
