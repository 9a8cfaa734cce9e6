#pragma once
// The fleet page arm keeps the fleet capacity page `fleet.html` of the state
// root current: every 30 minutes the machine's load history and what the fleet
// ran are folded into the fleet report, rendered as the page and published by
// rename where the state layout places it, for the web board to serve.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::fleet_page::arm {

inline constexpr std::chrono::seconds kPeriod{1800};
/// The arm's ledger name.
inline constexpr const char* kArmName = "fleet_page";
/// The reload interval when the configuration names no usable one.
inline constexpr std::int64_t kDefaultReloadSecs = 60;

/// What one run did, for its tick row.
struct Outcome {
  std::uint64_t acted = 0;
  std::optional<std::string> skip_reason;
  std::string detail;
};

/// `backlog.page_reload_s` of the configuration read from `root` when it is an
/// integer of 0 or more, else 60.
std::int64_t reload_secs(const std::filesystem::path& root);

/// Folds, renders and writes the page for the daemon directory `root`,
/// journals the tick row into `home` and returns the outcome.
Outcome emit_one(const paths::AgentsHome& home, const std::filesystem::path& root);

/// The arm's body on the blocking pool, over the daemon's directory.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::fleet_page::arm
