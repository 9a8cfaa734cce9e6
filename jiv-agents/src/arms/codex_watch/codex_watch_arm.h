#pragma once
// The Codex watch arm. A session parked on a CI watch is woken as soon as its
// PR's CI settles instead of at the watch's deadline, and the watches of Codex
// threads the app-server no longer holds loaded are dropped. Each wake or drop
// is the same receipt the watch expiry arm writes, so a watch is woken once by
// whichever arm comes first. The quiet worker ladder runs after it, on the
// same thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "drivers/codex/codex_watch.h"
#include "journal/events/events.h"
#include "loopcheck/watch_expiry/watch_expiry.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::codex_watch::arm {

inline constexpr std::chrono::seconds kPeriod{60};
/// A watch this close to its deadline is left to the watch expiry arm.
inline constexpr std::int64_t kSettleMarginMs = 90'000;

/// What the arm reads of a PR's status.
struct PollAnswer {
  bool settled = false;
  std::string verdict = "unknown";
};

/// The status payload's `settled` and `verdict` (absent or mistyped: false, "unknown").
PollAnswer poll_answer(const watch_expiry::Json& payload);

/// What a pass reaches outside itself; the defaults are the real ones.
struct Deps {
  std::function<std::int64_t()> now_ms = watch_expiry::now_ms;
  std::function<Result<std::set<std::string>, std::string>()> loaded_threads;
  std::function<Result<std::map<std::string, watch_expiry::NodeClaim>, std::string>(const std::filesystem::path&)>
      node_claims = watch_expiry::current_node_claims;
  /// The status of PR `pr` of the checkout `cwd`, or nothing when it cannot be read.
  std::function<std::optional<PollAnswer>(const std::string& cwd, std::uint64_t pr)> poll;
  /// The route that took the text, or why it was refused.
  std::function<Result<std::string, std::string>(const SettleWatch&, const std::string& text)> deliver;
  /// The quiet worker pass over the agents home.
  std::function<Result<void, std::string>(const std::filesystem::path&)> quiet;
};

/// The real dependencies.
Deps real_deps();

/// The wake text of a settled watch on PR `pr` (0 when none).
std::string wake_text(std::optional<std::int64_t> pr, const std::string& verdict);

/// Codex threads get the text as a new turn on the app-server (an unacknowledged
/// turn start counts as taken); any other harness is mailed, then resumed.
Result<std::string, std::string> deliver_settle(const SettleWatch& watch, const std::string& text);

/// Journals one `loop_check_watch_expiry_wake` receipt; a failed append is
/// written to standard error and the watch stays a candidate.
void emit_receipt(const events::EventEmitter& emitter, const SettleWatch& watch, bool delivered,
                  const std::string& via, const std::string& reason);

/// The settle-watch pass, then the quiet worker pass (whose failure is only
/// printed); the settle-watch pass's error, if any.
Result<void, std::string> run_pass(const std::filesystem::path& agents_home, const Deps& deps);
Result<void, std::string> run_pass(const std::filesystem::path& agents_home);

/// `run_pass`, a failure written as "settle-watch: {error}" on standard error.
void run_and_report(const std::filesystem::path& agents_home, const Deps& deps);

/// The arm's body on the blocking pool over the daemon's home.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::codex_watch::arm
