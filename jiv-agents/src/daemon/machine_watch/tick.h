#pragma once
// The machine watch arm of the daemon: at most one tick every 300 seconds, on
// a worker of the daemon's blocking pool, never two at once. A tick reconciles
// the test hold, samples the machine, prices the sessions, keeps the
// compiler-cache server healthy, judges the load and acts on it, journals the
// sample and its own run, feeds the capacity state and applies the operator's
// machine-load answers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "daemon/machine_watch/escalation.h"
#include "daemon/machine_watch/learned.h"
#include "home/paths/paths.h"

namespace jiv::machine_watch::arm {

/// The least time between two tick starts.
inline constexpr std::chrono::seconds kTickPeriod{300};
/// The age from which a waiting compiler-cache client counts as stuck.
inline constexpr std::uint64_t kSccacheClientAge = 600;

/// The watch's memory and its lock, shared with the tick running.
struct SharedState {
  std::mutex mutex;
  MachineWatchState state;
};

/// One per daemon.
struct Arm {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::mutex last_start_mutex;
  std::optional<Instant> last_start;
};

/// The daemon's one arm.
Arm& daemon_arm();

/// What a tick does, step by step; `default_steps` does it to this machine.
struct TickSteps {
  std::function<Result<void, std::string>(const paths::AgentsHome&)> reconcile_hold;
  std::function<machine_sample::probe::MachineSample(const paths::AgentsHome&,
                                                     std::optional<machine_sample::probe::CpuTicks>)>
      sample;
  std::function<std::filesystem::path()> cwd;
  std::function<Result<json_text::Json, std::string>(const paths::AgentsHome&,
                                                     const std::vector<machine_sample::probe::ProcRow>&)>
      price;
  std::function<Result<bool, std::string>(const paths::AgentsHome&, std::uint64_t processes,
                                          std::optional<std::uint64_t> baseline)>
      snapshot;
  /// The compiler-cache server's pid in the census, or none.
  std::function<std::optional<std::uint32_t>(const std::vector<machine_sample::probe::ProcRow>&)> sccache_pid;
  std::function<void(bool server_running)> ensure_sccache;
  std::function<void(std::optional<std::uint32_t>)> observe_sccache;
  /// The wedge check over the census, restarting a wedged server in the
  /// background: (server pid, stuck clients, oldest client's age).
  std::function<std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>(
      const std::vector<machine_sample::probe::ProcRow>&)>
      sccache_wedge;
  std::function<std::optional<std::pair<double, double>>()> fleet_split;
  std::function<WatchOutcome(MachineWatchState&, const machine_sample::probe::MachineSample&, Instant, TickContext&,
                             const WatchThresholds&)>
      verdict;
  std::function<Result<capacity::CapacityState, capacity::learned::FeedError>(
      const machine_sample::probe::MachineSample&, const std::filesystem::path&, const paths::AgentsHome&,
      std::int64_t)>
      feed;
  std::function<std::optional<std::string>(const paths::AgentsHome&, const std::filesystem::path&)> poll_answers;
  std::function<std::optional<std::string>()> resume_paused;
  std::function<void(const paths::AgentsHome&, const std::filesystem::path&,
                     const machine_sample::probe::MachineSample&)>
      budget_question;
  std::function<Instant()> now;
  std::function<std::int64_t()> now_epoch;
};

/// The steps that act on this machine.
TickSteps default_steps();

/// The journal's file (`events.jsonl` of the home) and its mirror (that of the
/// home's parent, or the file itself for a home without a parent).
std::pair<std::filesystem::path, std::filesystem::path> journal_paths(const paths::AgentsHome& home);

/// One tick body over `shared`; clears `running` when it ends, however it ends.
void run_tick(const paths::AgentsHome& home, SharedState& shared, std::atomic<bool>& running,
              const TickSteps& steps);

/// Hands a job to a worker; nobody waits for it.
using Spawn = std::function<void(std::function<void()>)>;

/// Runs a tick unless one started less than the period ago or one still runs;
/// called from a worker of the daemon's blocking pool, never from its loop.
void maybe_tick(Arm& arm, paths::AgentsHome home);
/// The same at `now`, handing `body` to `spawn`.
void maybe_tick(Arm& arm, paths::AgentsHome home, Instant now, const Spawn& spawn,
                std::function<void(const paths::AgentsHome&, SharedState&, std::atomic<bool>&)> body);

/// The current Unix time in whole seconds; 0 before the epoch.
std::int64_t sccache_now_epoch();
/// The watch record after seeing server `pid` (or none) at `now_epoch`: a new
/// pid against a recorded one counts a restart (at most 64 kept).
json_text::Json observe_watch(json_text::Json watch, std::optional<std::uint32_t> pid, std::int64_t now_epoch);
/// Rewrites `sccache-watch.json` after this tick's server `pid`; a failed write is ignored.
void observe_sccache_pid(std::optional<std::uint32_t> pid);

}  // namespace jiv::machine_watch::arm
