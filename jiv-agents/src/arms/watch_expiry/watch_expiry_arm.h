#pragma once
// The watch expiry arm. A session parked on a bounded watch (CI, a review, a
// merge slot, a local task or a cargo build) does not wake by itself; once a
// minute this arm wakes the ones whose deadline passed, or whose cargo build
// ended early, and journals a receipt that also keeps the watch from being
// woken twice. It keeps no files: the journal and the claim store are its
// whole memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "claims/store/probes.h"
#include "fleet/burn_watch/burn_watch.h"
#include "loopcheck/watch_expiry/watch_expiry.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::watch_expiry::arm {

inline constexpr std::chrono::seconds kPeriod{60};

/// What a pass reaches outside itself; the defaults are the real ones.
struct Deps {
  std::function<std::int64_t()> now_ms = watch_expiry::now_ms;
  std::function<claims::PidProbe(std::int64_t)> probe = claims::probe_pid;
  std::function<Result<std::map<std::string, NodeClaim>, std::string>(const std::filesystem::path&)> node_claims =
      current_node_claims;
  burn_watch::CommandRunner run = burn_watch::run_command;
};

/// The due rule: past (or at) its deadline, or a build watch whose cargo
/// process has gone or been replaced; in either case still current and not
/// woken yet.
bool should_wake(const Watch& watch, std::int64_t now_ms, const std::vector<Evidence>& rows,
                 const std::function<claims::PidProbe(std::int64_t)>& probe = claims::probe_pid);

/// The wake text of a watch on `node`.
std::string wake_text(const Watch& watch, const std::string& node);

/// One pass over an agents home: every due watch woken and its receipt
/// journaled, or the failure text with the three tallies and the first error.
Result<void, std::string> run_pass(const std::filesystem::path& agents_home, const Deps& deps = {});

/// The arm's body on the blocking pool over the daemon's home; a failed pass
/// writes "watch-expiry: {error}" on standard error.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::watch_expiry::arm
