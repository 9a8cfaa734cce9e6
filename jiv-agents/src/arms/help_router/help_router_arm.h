#pragma once
// The help router sweep. A routed call for help leaves a `help_route` row; two
// kinds need a follow-up the agent's own process cannot be trusted with: a
// timer route (a wait backoff or a budget resume) needs a reminder once it is
// due, and help handed or queued to another holder must climb the owner ladder
// when that holder never reads it. The route rows in the journal are the
// sweep's state; the only memory of its own is which due timer rows it has
// already reminded since the daemon started.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fleet/burn_watch/burn_watch.h"
#include "needs/distress/help_router.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::help_router::arm {

inline constexpr std::chrono::seconds kPeriod{60};
/// The sender name of the router's wakes.
inline constexpr const char* kSender = "jiv/help-router";
/// How long a handed or queued question may stay unread before it climbs.
inline constexpr std::int64_t kClimbSecs = 600;
/// How much of a holder's transcript end is searched for the delivery.
inline constexpr std::uint64_t kTailBytes = 262144;

/// The due timer rows already reminded, as (route key, row `ts`): a row stays
/// the latest of its key for as long as nothing newer is routed, and is
/// reminded once per daemon start, not on every sweep.
using Reminded = std::set<std::pair<std::string, std::string>>;

/// `burn_watch::run_command` with the "jiv" of `argv` the located `jiv`
/// (`scrape::jiv_bin`).
burn_watch::CommandResult jiv_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

/// What a sweep reaches outside the journal; the defaults are the real ones.
struct Deps {
  /// Carries the wakes (`jiv agents mail send`, then `jiv agents resume`).
  burn_watch::CommandRunner run = jiv_command;
  /// The owner ladder: who holds a rung.
  std::function<help_router::LadderStep(const std::optional<std::string>& node, std::string_view asker,
                                        std::uint32_t position, const std::filesystem::path& cwd)>
      ladder = help_router::ladder_at;
};

/// One sweep at Unix second `now`: the route rows of the agents home's journal,
/// the latest per key, their reminders and climbs. `root` is the daemon's
/// directory (the owner ladder's and the user question's); `run` carries the
/// wakes and the ladder.
void sweep(const std::filesystem::path& home, const std::filesystem::path& root, std::int64_t now,
           Reminded& reminded, const Deps& deps = Deps());

/// The arm: its root directory, its gate and its reminder memory.
class Arm {
 public:
  explicit Arm(std::filesystem::path root) : root_(std::move(root)) {}
  /// The gate at monotonic `now`: due when no start is recorded or 60 s have
  /// passed since it, and then the start is recorded even when the previous
  /// sweep is still running (which skips this one). A due, idle arm hands one
  /// sweep to `spawn` and returns.
  void maybe_tick(const std::filesystem::path& home, std::chrono::steady_clock::time_point now,
                  const std::function<void(std::function<void()>)>& spawn,
                  const Deps& deps = Deps());
  /// Whether a sweep is running.
  bool in_flight() const { return in_flight_->load(); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  std::shared_ptr<Reminded> reminded_ = std::make_shared<Reminded>();
};

/// The scheduler's line: the daemon's one arm ticked, its sweep on a thread of its own.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::help_router::arm
