#pragma once
// Ending a daemon-held Codex app-server thread, as stop and removal both do:
// interrupt its turn, shut its actor down and drop it from the thread table. The
// thread table and its actors belong to the headless lanes, which install the
// operations below when the daemon starts; until they do, no thread is hosted
// and a re-attach is refused.

#include <chrono>
#include <functional>
#include <string>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon {

struct Ctx;

/// What an interrupt of a hosted thread actor answered.
struct InterruptAnswer {
  enum class Kind {
    no_answer,      ///< nothing came back within the caller's limit
    actor_gone,     ///< the actor had already ended
    still_running,  ///< the turn did not stop within the actor's own wait
    interrupted,    ///< the turn was interrupted; `how_ended` says how it ended
    no_turn,        ///< no turn was running
  } kind = Kind::no_turn;
  std::string how_ended;
};

/// The daemon's hold on its Codex thread actors, by agent name.
struct CodexThreadOps {
  /// True when an actor is hosted under the name.
  std::function<bool(const Ctx&, const std::string& name)> hosted;
  /// Re-attaches the row's thread and hosts its actor; the refusal text when it cannot.
  std::function<Result<void, std::string>(const Ctx&, const state::RegistryEntry& row)> ensure;
  /// Interrupts the hosted actor's turn, waiting at most `limit` for its answer.
  std::function<InterruptAnswer(const Ctx&, const std::string& name, std::chrono::milliseconds limit)> interrupt;
  /// Sends the hosted actor its shutdown command and waits for the acknowledgement (a lost one is no error).
  std::function<void(const Ctx&, const std::string& name)> shutdown;
  /// Drops the name from the table (nothing to drop is fine).
  std::function<void(const Ctx&, const std::string& name)> remove;
};

/// Installs the operations the daemon's thread table answers; called once at start-up by the lanes.
void install_codex_thread_ops(CodexThreadOps ops);

/// The installed operations, or the ones of a daemon that hosts no thread.
const CodexThreadOps& codex_thread_ops();

/// How a thread end went: kept when the thread's end could not be confirmed, and the teardown label.
struct ThreadEnd {
  bool kept = false;
  std::string label;
  bool operator==(const ThreadEnd&) const = default;
};

/// How long the interrupt of a thread's turn may take before the end is given up as unconfirmed.
inline constexpr std::chrono::seconds kInterruptLimit{115};

}  // namespace jiv::daemon

namespace jiv::daemon::rm_teardown {

/// Ends the row's thread: re-attaches it when no actor is hosted, then `end_codex_thread`.
ThreadEnd end_codex_thread_confirmed(const Ctx& ctx, const state::RegistryEntry& row);

/// The same through the given operations.
ThreadEnd end_codex_thread_confirmed(const Ctx& ctx, const CodexThreadOps& ops, const state::RegistryEntry& row);

/// Interrupts the hosted actor's turn, and unless the turn is still running shuts
/// it down and drops it from the table; no hosted actor is an end with "no-turn".
ThreadEnd end_codex_thread(const Ctx& ctx, const CodexThreadOps& ops, const std::string& name);

}  // namespace jiv::daemon::rm_teardown
