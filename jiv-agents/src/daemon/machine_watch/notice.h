#pragma once
// The operator's machine notices: throttled, built from the verdict's message
// and the sample's detail, completed with what the runaway response did in the
// same tick and, on a runaway the agents caused, with the stop of the busiest
// agent session.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/machine_watch/arm.h"
#include "home/paths/paths.h"

namespace jiv::machine_watch::arm {

/// What one tick carries between its verdict step, its runaway response and its notice.
struct TickContext {
  paths::AgentsHome home;
  std::filesystem::path cwd;
  bool fleet_minority = false;  ///< the agents use less than half of the busy cores
  std::optional<std::pair<double, double>> fleet_split;  ///< fleet's and machine's busy cores
  // The note slots the notice of the same tick consumes.
  std::optional<std::string> brake_error;
  std::optional<std::string> action_note;
  std::optional<std::string> hold_text;
  bool hold_placed = false;  ///< a tests-first hold was placed this tick
  /// Stops a session by id: its text and whether the stop was confirmed. The
  /// registry's stop of the agents home when unset.
  std::function<std::optional<std::pair<std::string, bool>>(const paths::AgentsHome&, std::string_view)> stop_session;

  /// Sweeps orphaned test binaries for the working directory and counts those
  /// reaped. The orphan reap of a fresh process listing when unset.
  std::function<std::size_t(const std::filesystem::path& cwd)> sweep_orphans;

  explicit TickContext(paths::AgentsHome h, std::filesystem::path dir = {}) : home(std::move(h)), cwd(std::move(dir)) {}
};

/// The message followed by the top sessions, mux findings, busiest processes,
/// memory and largest process group of the sample.
std::string notice_body(const std::string& message, const machine_sample::probe::MachineSample& sample);

/// Sends the notice titled `title` unless the throttle holds it; the tick's outcome.
WatchOutcome emit_notice(MachineWatchState& state, const machine_sample::probe::MachineSample& sample,
                         const std::string& message, Instant now, const std::string& title, const std::string& kind,
                         TickContext& ctx);

/// At most `n` characters (code points) of `s`.
std::string cut_chars(const std::string& s, std::size_t n = 200);

}  // namespace jiv::machine_watch::arm
