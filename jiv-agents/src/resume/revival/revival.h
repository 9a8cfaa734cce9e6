#pragma once
// Whether a Claude session revival took hold, for scripts and the front end:
// the revive proof watches a revived session until its transcript exists and its
// background job is neither blocked nor stopped (and stops the fork when that
// proof does not come); the revival check says whether a registered session
// needs reviving because its messaging socket no longer answers.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::claude_ask {
struct ClaudeHome;
}

namespace jiv::revive_proof {

/// The proof's arguments.
struct ProofArgs {
  std::string short_id;
  std::chrono::seconds window{60};
  std::chrono::milliseconds poll{1000};
};

/// The arguments, or none for a usage error (unknown flag, a flag without a value,
/// no --short-id). An unreadable number gives its default; a poll of 0 is 1 ms.
std::optional<ProofArgs> parse_proof_args(std::span<const std::string> words);

/// What the watch found.
struct Proof {
  bool ok = false;
  std::optional<std::string> transcript;
  std::optional<std::string> job_state;
  std::string reason;                ///< only when not ok
  std::optional<bool> stopped;       ///< only when not ok: whether the fork's stop succeeded
  /// The object's line: ok, transcript, job_state, and reason and stopped when not ok.
  std::string to_line() const;
};

/// The clock the watch reads and the pause between its looks.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static Clock real();
};

/// Watches the session of `short_id` until the window passes; the first look is at once.
Proof verify(const claude_ask::ClaudeHome& home, const std::string& short_id, std::chrono::seconds window,
             std::chrono::milliseconds poll, const Clock& clock = Clock::real());

/// `claude stop <short id>` (output discarded), waited for up to 30 s and then ended;
/// true only when it started and exited with status 0.
bool stop_fork(const std::string& short_id);

/// The verb with the words after "revive-proof"; the exit code.
int run_revive_proof(std::span<const std::string> words);

}  // namespace jiv::revive_proof

namespace jiv::revival_check {

/// The verb with its words and the agents home; the exit code.
int run_revival_check(std::span<const std::string> words, const paths::AgentsHome& home);

}  // namespace jiv::revival_check
