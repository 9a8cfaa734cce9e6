#pragma once
// The first check arm. A lead that spawns a worker leaves a first-check record
// for it; once the record's deadline passes, this arm asks whether the newborn
// has shown any sign of life since its birth. With one the record is closed;
// without, the spawning session is mailed the evidence and the deadline moves
// one interval on, and the second accepted notice closes the record. Closed
// records are deleted a day after the birth.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "fleet/burn_watch/burn_watch.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::first_check::arm {

inline constexpr std::chrono::seconds kPeriod{60};

/// The notices a record gets before it is closed without a sign of life.
inline constexpr std::uint32_t kMaxNotices = 2;

/// One pass over the agents home's `first-checks` at `now_ms`: the error of the
/// pass (registry, listing, an unreadable entry), else the first record's error
/// as "{path}: {error}" once every record has been handled.
Result<void, std::string> run_pass(const std::filesystem::path& agents_home, std::int64_t now_ms,
                                   const burn_watch::CommandRunner& run = burn_watch::run_command);

/// The arm's body on the blocking pool over the daemon's home; a failed pass
/// writes "first-check: {error}" on standard error.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::first_check::arm
