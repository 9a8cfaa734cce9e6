#pragma once
// The verdict step of a machine watch tick: the episode timers that turn a
// verdict into what it means over time (a first hot tick noted, a second
// reported, a held load or a lasting heat become a runaway) and the runaway
// response (an outside-load question when the agents are a minority of the
// load, else the orphan sweep, the demotion of the agents, the tests-first
// hold and the machine brake).

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/machine_watch/notice.h"

namespace jiv::machine_watch::arm {

using NoticeAction = std::function<WatchOutcome(MachineWatchState&, const machine_sample::probe::MachineSample&,
                                                const std::string& message, Instant now, const std::string& title,
                                                const std::string& kind, TickContext&)>;
using RunawayAction =
    std::function<void(const machine_sample::probe::MachineSample&, const std::string& message, TickContext&)>;

/// The verdict step over `state` (held locked by the caller).
WatchOutcome tick_machine_watch_with_thresholds(MachineWatchState& state,
                                                const machine_sample::probe::MachineSample& sample, Instant now,
                                                TickContext& ctx, const WatchThresholds& thresholds,
                                                const NoticeAction& notice, const RunawayAction& runaway);

/// The brake record: compact JSON with `until_epoch` 1800 seconds past `now_epoch`.
std::string brake_text(const machine_sample::probe::MachineSample& sample, const std::string& reason,
                       std::uint64_t now_epoch, const std::optional<std::pair<double, double>>& fleet_split);

/// Writes the brake over `machine_watch::brake_path` through a rename,
/// owner-only; a failure fills the tick's brake error slot.
void write_brake(const machine_sample::probe::MachineSample& sample, const std::string& reason, TickContext& ctx);

/// The runaway response of the tick.
void runaway_response(const machine_sample::probe::MachineSample& sample, const std::string& message,
                      TickContext& ctx);

}  // namespace jiv::machine_watch::arm
