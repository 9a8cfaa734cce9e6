#pragma once
// The slot cutover arm: keeps the shared Claude login (~/.claude) on an account
// slot that still has capacity. Every 120 s it reads which slot owns the login
// and how much of its window is spent, switches to another proven slot through
// `jiv config accounts use`, proves the switch and stamps it; then the login
// health tick checks every shared slot's saved login and pages the operator
// once when one goes bad, so it is renewed before a cutover needs it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::slot_cutover {

using json_text::Json;

inline constexpr std::chrono::seconds kPeriod{120};
/// Readings older than this do not count.
inline constexpr std::int64_t kFreshSecs = 300;
/// The least time between two stamped cutovers.
inline constexpr std::int64_t kCooldownSecs = 300;

/// A cutover from the slot that owns the login to a target, or why there is none
/// ("slot_unproven", "below_threshold", "cooldown", "no_target").
struct Decision {
  std::string from, to;
  std::optional<std::string> skip;
  bool operator==(const Decision&) const = default;
};

/// Whether a record may hold the shared login: a managed Claude record of the
/// global configuration whose directory is the default one.
bool is_shared_slot(const Json& record);

/// The account records in force for `config_root`, each with `global` set to
/// whether its id is one of the global file's records.
std::vector<Json> records_in_force(const std::filesystem::path& config_root);

/// The ids of the shared Claude slots, in record order.
std::vector<std::string> shared_slot_ids(const std::filesystem::path& config_root);

/// The decision over the capacity view's "claude" member, the records in force,
/// the last stamped cutover, the usage threshold (percent), now (Unix seconds)
/// and the refreshed usage readings.
Decision decide(const Json& claude, const std::vector<Json>& records, std::optional<std::int64_t> last_epoch,
                double threshold, std::int64_t now, const std::optional<Json>& readings);

/// The epoch of `slot-cutover.json` in the home; none when it cannot be read as a signed integer.
std::optional<std::int64_t> last_cutover(const std::filesystem::path& agents_home);

/// One cutover tick: the switch, its proof, the stamp, the tick row and the notice.
void tick_once(const std::filesystem::path& agents_home, const std::filesystem::path& config_root, std::int64_t now);

/// A slot's saved-login health (none: no answer this tick).
using HealthLookup = std::function<std::optional<std::string>(const std::string& slot_id)>;
/// Pages the operator with a title and a body.
using Pager = std::function<void(const std::string& title, const std::string& body)>;

/// One login health tick over the shared slots: the map in `slot-login-health.json`
/// kept, a page for each slot whose health went bad, and the tick row.
void run_health_tick(const std::filesystem::path& agents_home, const std::filesystem::path& config_root,
                     const HealthLookup& health, const Pager& pager);

/// The arm's body: the cutover tick, then the login health tick.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::slot_cutover
