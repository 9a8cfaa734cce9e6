#pragma once
// The park and stale sweeps. Their work stamps move only when the work ran, so
// a pause never costs a period: the first tick after it lifts runs the work.
// Their skip stamps move only when a "skipped" event was journaled, so a long
// pause shows once per period without flooding the journal.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "home/paths/paths.h"

namespace jiv::events {
class EventEmitter;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::daemon::sweeps {

inline constexpr int64_t kParkPeriodSecs = 600;
inline constexpr int64_t kStalePeriodSecs = 21'600;

/// What the park sweep's work settled.
struct ParkSweepResult {
  bool ok = false;
  uint64_t unparked = 0, handled = 0, total = 0;
};

/// A stamp file's time: its trimmed content as a signed decimal; none when it
/// is missing, unreadable or anything else.
std::optional<int64_t> read_stamp(const std::filesystem::path& path);

/// Whether a period has passed since `stamp` (saturating), or since the epoch without one.
bool due(std::optional<int64_t> stamp, int64_t now, int64_t period);

/// At most every 600 s: `run` and one `park_sweep` event, or while dispatch is
/// paused one skipped event per 600 s. True when the work ran.
bool park_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter, int64_t now,
                const std::function<ParkSweepResult()>& run);

/// At most every six hours: `run` (the escalation's output, none when it
/// failed) and one `stale_sweep` event, or while dispatch is paused one skipped
/// event per six hours. True only when it ran and journaled a summary.
bool stale_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter, int64_t now,
                 const std::function<std::optional<std::string>()>& run);

/// The park work of the daemon: every repository root the registry knows,
/// each root's failures absorbed.
ParkSweepResult sweep_all_roots(const paths::AgentsHome& home);

/// The fleet arms' park step.
void run_park_arm(const daemon::Ctx& ctx);
/// The fleet arms' stale step; the escalation is bounded by the front-end verb's own limit.
void run_stale_arm(const daemon::Ctx& ctx);

}  // namespace jiv::daemon::sweeps
