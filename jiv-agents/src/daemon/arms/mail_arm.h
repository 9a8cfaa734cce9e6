#pragma once
// The remote mail arm, this machine's post office while a remote store is
// shared: every pull interval one beat delivers the store's pending rows
// addressed here into local mail, pushes the lines the `mail-remote` verb
// queued while the store was unreachable, and expires overdue rows of every host.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "daemon/arms/arm_rows.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::mail_arm {

/// The pull interval when none (or one of 0 or less, or not an integer) is configured.
inline constexpr std::int64_t kDefaultIntervalSecs = 15;
/// How long one local delivery may run before it is killed and left pending.
inline constexpr std::uint64_t kSendDeadlineSecs = 60;

/// What one beat did.
struct Counts {
  std::uint64_t delivered = 0;  ///< rows delivered or refused
  std::uint64_t flushed = 0;    ///< outbox lines pushed (0 when the outbox could not be settled)
  std::uint64_t expired = 0;    ///< rows the expiry changed
  bool operator==(const Counts&) const = default;
};

/// The outcome of the process's one attempt at the table statement.
struct TableOnce {
  std::once_flag once;
  std::optional<std::string> error;
};

/// What a beat works with beyond the store.
struct BeatEnv {
  std::string host;                      ///< this machine's address, normalised
  std::filesystem::path agents_home;     ///< where the seen file and the outbox lie
  std::vector<std::string> raw_senders;  ///< sender prefixes whose raw mail is delivered
  TableOnce* table = nullptr;
  std::ostream* err = nullptr;
};

/// One beat: the counts, or the error that ended it (the table's).
Result<Counts, std::string> beat_with(const store_remote::Remote& remote, const BeatEnv& env);
/// One beat with this machine's host, home, settings and the process's table attempt.
Result<Counts, std::string> beat(const store_remote::Remote& remote);

/// `agents.remote.pull_interval_secs` of the global file: a positive integer, else 15.
std::int64_t pull_interval_secs();
/// `agents.remote.raw_senders` of the global file: its texts, in order.
std::vector<std::string> raw_senders();

/// The last beat start, which the arm keeps itself: its table line runs every
/// tick, since the interval is read afresh each time.
struct Pace {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;
};

/// True, recording `now`, when no beat started yet or `interval_secs` whole
/// seconds have passed since the last start.
bool due(Pace& pace, std::chrono::steady_clock::time_point now, std::int64_t interval_secs);

/// One tick of the arm's line: nothing without a store (one "mail-arm: {error}"
/// line per `warned` for a broken setting), nothing before the interval (read
/// only once a store is known) has passed, else one beat and its line when it did anything or failed.
void run_with(const daemon_arms::StoreSetting& setting, std::atomic<bool>& warned, std::ostream& err, Pace& pace,
              std::chrono::steady_clock::time_point now, const std::function<std::int64_t()>& interval_secs,
              const std::function<Result<Counts, std::string>(const store_remote::Remote&)>& beat);

/// The arm's body.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::mail_arm
