#pragma once
// The notice route arm: at most every 300 seconds, one task at a time, the
// notice routing pass and then the hourly fold's gate, and one tick row for
// both.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "mail/notice_pass/fold.h"
#include "mail/notice_pass/notice_pass.h"

namespace jiv::notice_route::pass {

inline constexpr std::chrono::seconds kArmPeriod{300};

/// The tick row's count, skip reason and detail of a pass and the fold after it.
struct ArmTick {
  std::uint64_t count = 0;
  std::optional<std::string> skip_reason;
  std::string detail;
};
ArmTick combine(const Result<PassOutcome, std::string>& pass,
                const std::pair<std::uint64_t, std::optional<std::string>>& fold);

/// One task: the agents home, the workspace, the fold timer.
using ArmTask =
    std::function<void(const std::filesystem::path& home, const std::filesystem::path& workspace, const FoldTimer&)>;

class NoticeArm {
 public:
  explicit NoticeArm(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}
  /// The gate at monotonic `now`: a task when 300 s have passed since the last
  /// one started and none runs; a running task leaves the last run as it was.
  void maybe_tick(const std::filesystem::path& home, std::chrono::steady_clock::time_point now,
                  const std::function<void(std::function<void()>)>& spawn, const ArmTask& task);
  /// As above with the real task on a thread of its own.
  void maybe_tick(const std::filesystem::path& home);
  bool in_flight() const { return in_flight_->load(); }

 private:
  std::filesystem::path workspace_;
  FoldTimer fold_timer_ = std::make_shared<FoldTimer::element_type>();
  std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_run_;
};

/// The daemon's one arm, over its working directory (the first call's).
NoticeArm& daemon_notice_arm(const std::filesystem::path& workspace);

/// The real task: the pass, the fold's gate, the tick row.
void run_task(const std::filesystem::path& home, const std::filesystem::path& workspace, const FoldTimer& timer);

/// Journals the arm's `control_plane_tick` row.
void emit_tick_row(const std::filesystem::path& home, std::uint64_t count, const std::optional<std::string>& skip_reason,
                   const std::string& detail);

}  // namespace jiv::notice_route::pass
