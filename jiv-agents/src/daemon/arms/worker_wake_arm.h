#pragma once
// The worker wake arm: once a minute the daemon runs one worker wake pass and
// journals it as a tick row, so the control-plane views see the arm alive
// whether the pass woke anyone, nobody, or could not read its inputs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::worker_wake_arm {

/// The time between two pass starts.
inline constexpr std::chrono::seconds kPeriod{60};

/// One pass over an agents home: the workers woken, or why it could not run.
using Pass = std::function<Result<std::uint64_t, std::string>(const std::filesystem::path& agents_home)>;

/// Runs `pass` over the home and journals its row: the count with no skip
/// reason, or 0 with "unreadable" and the error text.
void run_with(const paths::AgentsHome& home, const Pass& pass);

/// The arm's body on the blocking pool: the real pass, sending for real.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::worker_wake_arm
