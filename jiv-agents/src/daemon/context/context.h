#pragma once
// What the daemon's entry hands to its main loop (options and the loop's error),
// and the context every connection task and background service shares.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "daemon/context/inside_leg_buffer.h"
#include "home/paths/paths.h"
#include "protocol/wire/drift.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

using Json = json_text::Json;

/// Settings of the main loop, prepared by the entry.
struct DaemonOptions {
  std::filesystem::path worker_bin;      ///< the worker program for stream lanes
  std::filesystem::path workdir = ".";   ///< the directory the entry changed into
  std::chrono::seconds idle_exit{1800};  ///< idle time after which the daemon exits
  std::chrono::milliseconds tick{5000};  ///< the main loop's period
  bool startup_reconcile = true;
  bool notify_on_blocked = true;
  bool notify_on_done = false;

  /// The defaults, with the worker program resolved.
  static DaemonOptions defaults();
};

/// The worker program: JIV_AGENTS_WORKER_BIN, else jiv-agents-worker beside the running executable.
std::filesystem::path resolve_worker_bin();

/// The main loop's failure; `message()` is printed after "jiv-agents-daemon: ".
struct DaemonError {
  enum class Kind { io, already_serving, socket_permission, lock_unsupported, state } kind = Kind::io;
  std::string text;                              ///< the system error, the socket path, the invariant
  std::string path;                              ///< lock_unsupported: the probe file
  std::optional<state::StateError> state_error;  ///< state: the registry's failure

  DaemonError(Kind kind, std::string text = {}, std::string path = {})
      : kind(kind), text(std::move(text)), path(std::move(path)) {}
  /// The registry could not be read at start-up.
  static DaemonError registry_state(state::StateError e);
  std::string message() const;
};

/// A journal writer on the home's events.jsonl with one source; failures are ignored.
struct Emitter {
  std::filesystem::path journal;
  std::string source = "daemon";
  /// Appends one envelope {ts, type, source, data}.
  void emit(const std::string& type, const Json& data = Json::object()) const;
};

/// Lifecycle phases, journaled as daemon_state.
enum class DaemonPhase { cold_start, recovering, serving, idle_pending_exit, shutting_down, exited };

/// The snake_case name of a phase.
std::string_view phase_name(DaemonPhase p);

/// Journals daemon_state {"state": name}.
void emit_state(const Emitter& e, DaemonPhase p);

class ThreadActorTable;

/// The daemon context, built once after start-up and shared read-only.
struct Ctx {
  std::optional<uint64_t> pid_start_time;
  paths::AgentsHome home;
  Emitter emitter;
  DaemonOptions options;
  std::optional<drift::ExeFingerprint> exe;
  std::chrono::steady_clock::time_point started;
  /// The Codex thread actors by agent name (daemon/lanes); the table locks itself.
  std::shared_ptr<ThreadActorTable> thread_actors = nullptr;
  /// Early inside-leg reports waiting for their rows; created empty with the context.
  std::shared_ptr<InsideLegBuffer> inside_leg_buffer = std::make_shared<InsideLegBuffer>();
  /// Moves the report parked for a session onto the row of `name` that a lane
  /// has just written. The reports service sits above the lanes, so the
  /// daemon's assembly sets it; without it a parked report waits out its time.
  using EarlyReportFlush = void (*)(const Ctx& ctx, const std::string& session_id, const std::string& name);
  EarlyReportFlush flush_early_reports = nullptr;
};

}  // namespace jiv::daemon
