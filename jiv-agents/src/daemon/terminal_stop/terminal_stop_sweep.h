#pragma once
// The terminal-stop sweep: each marker a session that ended for good left is
// taken in name order; its background Claude session is stopped with `claude
// stop`, its processes proven gone, the stop recorded on its row and journaled,
// and only then is the marker removed. Anything short of that keeps the marker
// for the next tick.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/stop/claude_stop.h"
#include "drivers/claude/supervisor_roster.h"
#include "resume/wake/claude_stop_child.h"

namespace jiv::daemon::terminal_stop_sweep {

/// What the sweep reaches outside itself.
struct SweepSeams {
  /// The Claude supervisor's roster; a missing file is an error here, not an empty roster.
  std::function<Result<claude_roster::ClaudeRoster, std::string>()> load_roster;
  /// The session's processes with their start times, captured while it still runs.
  std::function<Result<std::vector<claude_stop::Target>, std::string>(const std::string& short_id,
                                                                      const std::string& session_id)>
      capture;
  /// `claude stop <short id>`, bounded.
  std::function<lifecycle_stop::ClaudeStopOutcome(const std::string& short_id)> claude_stop;
  /// The grace and the signals for the captured processes still provably the same.
  std::function<claude_stop::Survivors(const std::vector<claude_stop::Target>& targets)> end_survivors;
};

/// The running system's.
SweepSeams live_seams();

/// One sweep over the home's markers.
void terminal_stop_sweep(const paths::AgentsHome& home, const Emitter& emitter, const SweepSeams& seams);

/// The fleet arm: one sweep with the running system's seams.
void run_arm(const Ctx& ctx);

}  // namespace jiv::daemon::terminal_stop_sweep
