#pragma once
// The backlog drive's tasks on the daemon's executor: one supervisor that
// passes every minute, one drain loop per mission and one fan-out loop per
// project with a status sink. Every child run, every tick and every file read
// goes to the blocking pool, so the drive never stalls the daemon's socket or
// its tick. Included only by the daemon's runtime and the drive's tests (it
// names Asio's executor type).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/active_backlog/drive.h"
#include "loops/pause/loops_pause.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::active_backlog::drive {

/// The permits that bound how many mission ticks run at once across all missions.
class ConvergeGate {
 public:
  /// Takes a permit when one is free.
  bool try_acquire();
  void release();
  /// The number of permits the supervisor believes the gate holds.
  std::uint32_t cap() const { return cap_.load(); }
  /// Sizes the gate for `wanted` (0 read as 1): grows at once; shrinks only by
  /// the permits not held now, the rest in a later call.
  void size_for(std::uint32_t wanted);
  /// Permits free now.
  std::uint32_t free_permits() const;

 private:
  mutable std::mutex mu_;
  std::uint32_t free_ = 1;
  std::atomic<std::uint32_t> cap_{1};
};

/// A task of the drive: aborted by its starter, finished when it has ended.
struct TaskState {
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};
using TaskHandle = std::shared_ptr<TaskState>;

/// One project with a status sink.
struct FanoutTarget {
  std::string project;
  std::string cwd;
  std::uint64_t interval_seconds = 0;
};
/// The targets of `config status-sinks --json` output; none unless it is an
/// array of complete records (objects with the three keys once each, or arrays).
std::vector<FanoutTarget> parse_fanout_targets(const std::string& text);
/// Runs `jiv config status-sinks --json` (bounded) and reads its answer; empty on any failure.
std::vector<FanoutTarget> resolve_fanout_targets(const std::string& jiv_program);
/// The daemon log line of a fan-out tick that outlived its cap.
std::string fanout_overrun_message(const std::string& project, std::uint64_t cap_secs);

/// The nudge sentinel `backlog advance` touches; none without a usable HOME.
std::optional<std::filesystem::path> nudge_sentinel_path();
/// The sentinel's modification time; none on any failure or without a sentinel path.
std::optional<std::filesystem::file_time_type> nudge_mtime();

/// The drive's clocks. The daemon uses the defaults; tests shrink them.
struct Timing {
  std::chrono::milliseconds pass{std::chrono::seconds(60)};
  std::chrono::milliseconds slice{500};
  /// What one configured second is (interval_seconds, the crash back-off).
  std::chrono::milliseconds second{1000};
  std::uint64_t fanout_cap_secs = 300;
};

/// Where the drive's facts come from; the daemon's are the real ones.
struct Sources {
  std::function<DrainResolve()> targets_report;
  std::function<std::vector<FanoutTarget>(const std::string& jiv_program)> fanout_targets;
  std::function<loops_pause::DispatchPause()> dispatch_pause;
  std::function<loops_pause::DispatchPause(const ResolvedTarget& start, const std::string& key)> mission_pause;
  std::function<MissionDispatch(const DrainConfig&, CircuitBreaker&, std::vector<PendingDispatch>&,
                                const loop_runtime::Journal&)>
      tick;
  /// Called with each wait a loop starts ("pass", "interval", "crash", "paused"
  /// and the project or mission), for tests that follow the loops' waits.
  std::function<void(const std::string& what, const std::string& who, std::chrono::milliseconds)> on_wait;
};
/// The targets report of the current directory and the agents home's registry,
/// the fan-out read, the pauses and the tick as the daemon runs them.
Sources real_sources();

/// Everything the drive's tasks share.
struct DriveContext {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor pool;
  std::string jiv_program;
  std::filesystem::path events_path;
  std::string source = "active-backlog";
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ConvergeGate> gate = std::make_shared<ConvergeGate>();
  Timing timing;
  Sources sources;
};

/// Starts the supervisor on the executor; a sandboxed daemon drives nothing
/// and gets a handle that has already finished.
TaskHandle spawn_for_daemon(const paths::AgentsHome& home, bool sandboxed, std::shared_ptr<std::atomic<bool>> busy,
                            std::shared_ptr<std::atomic<bool>> stop, boost::asio::any_io_executor io,
                            boost::asio::any_io_executor pool);

/// Starts the supervisor of `ctx` (the daemon's own, or a test's).
TaskHandle start_supervisor(std::shared_ptr<const DriveContext> ctx);

}  // namespace jiv::active_backlog::drive
