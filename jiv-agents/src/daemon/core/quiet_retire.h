#pragma once
// The daemon retires by itself (idle, or its binary drifted) only when it is
// quiet: no connection open, the backlog drive idle, and no live agent in the
// registry. The live-agent check walks the registry and connects to worker
// sockets, so it runs off the main loop as a probe whose verdict the loop takes
// only when nothing happened since the probe started.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "protocol/wire/drift.h"

namespace jiv::quiet_retire {

using Json = json_text::Json;
using Clock = std::chrono::steady_clock;

/// Runs a blocking job off the main loop (the daemon's blocking pool).
using SpawnBlocking = std::function<void(std::function<void()>)>;

/// True when no live agent is found: no connectable worker.sock of a row's short id,
/// no row pid alive with its recorded start time. The registry is read where it
/// lives (the registry tables of graph.db); an unreadable registry is never quiet.
bool no_live_worker(const paths::AgentsHome& home);

/// The registry change stamp: the stored revision as a number, or none.
std::optional<Json> registry_stamp(const paths::AgentsHome& home);

/// The change stamp of a registry path: {"mtime_nanos": revision, "len": 0} when the
/// tables own it, else the legacy file's {mtime_nanos, len}; none when absent.
std::optional<Json> watch_version(const std::filesystem::path& registry);

/// What a finished quiet-retirement probe found.
struct Verdict {
  Clock::time_point activity;  ///< last activity when the probe started
  bool quiet = false;
  std::optional<Json> stamp;
};

/// True when the verdict may be acted on: quiet, no connection since, same stamp.
bool probe_verdict_fresh(bool quiet, Clock::time_point verdict_activity, Clock::time_point current_activity,
                         const std::optional<Json>& verdict_stamp, const std::optional<Json>& fresh_stamp);

/// {"clean": reason != "socket-lost", "reason": reason}.
Json daemon_exited_payload(const std::string& reason);

/// Clears a shared busy flag when dropped, however the probe ends.
class SweepGate {
 public:
  explicit SweepGate(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  SweepGate(const SweepGate&) = delete;
  SweepGate& operator=(const SweepGate&) = delete;
  ~SweepGate() {
    if (flag_) flag_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

/// The quiet-retirement probe's shared state: its running flag and verdict slot.
struct Probe {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<Verdict>> slot = std::make_shared<std::optional<Verdict>>();

  /// Starts the probe on the blocking pool unless one is running.
  void start(const paths::AgentsHome& home, Clock::time_point activity, const SpawnBlocking& spawn);
  /// Takes the verdict out of the slot (the slot becomes empty).
  std::optional<Verdict> take();
};

/// The drift verdict kept by the main loop: probed every sixth tick off the loop.
class DriftFlag {
 public:
  DriftFlag();
  /// One loop tick: maybe starts a probe; returns the verdict (none before the first) and the due mark.
  std::pair<std::optional<bool>, bool> tick(const std::optional<drift::ExeFingerprint>& fp, const SpawnBlocking& spawn);

 private:
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<std::optional<bool>> verdict_;
  std::shared_ptr<std::atomic<bool>> running_;
  uint32_t counter_ = 0;
};

}  // namespace jiv::quiet_retire
