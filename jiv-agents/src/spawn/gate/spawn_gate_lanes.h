#pragma once
// The gate's lane axes: the lead share and the succession test, the account
// login and quota locks, the lane quota lock read from the persisted capacity
// snapshot, and the registry schema check.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "spawn/gate/share_reading.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::capacity {
struct Effective;
}
namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::spawn_gate_lanes {

using spawn_gate::Refusal;

// ---- lead share and succession ----

/// None, or the exit-80 refusal of a lead whose own live workers fill its share.
std::optional<Refusal> check_lead_share(const std::filesystem::path& registry, const capacity::Effective& cap,
                                        const std::optional<std::string>& lead_session);

/// The calling row's name when the spawn replaces its caller, else the reason
/// word: "no_caller", "caller_not_live", "caller_ambiguous", "settle_unreadable"
/// or "caller_not_sole_holder".
Result<std::string, std::string> succession_replaces(const std::vector<state::RegistryEntry>& rows,
                                                     const std::optional<std::string>& caller_session,
                                                     const std::string& scope);

// ---- account login and quota locks ----

/// None, or the exit-78 refusal of a named account whose Claude configuration cannot log in.
std::optional<Refusal> check_account_login(const std::optional<std::string>& provider, const std::string& account,
                                           std::vector<std::string>& warnings);
/// None, or the exit-78 refusal of an account the provider health marks rate-limited.
std::optional<Refusal> check_account_quota_lock(const std::filesystem::path& cwd, const std::string& account,
                                                std::vector<std::string>& warnings);
/// None, or the exit-78 refusal of a provider lane the persisted snapshot shows
/// rate-limited or capped with an unknown reset. `agents_home` holds the snapshot.
std::optional<Refusal> check_lane_quota_lock(const std::filesystem::path& agents_home, const std::string& provider,
                                             std::vector<std::string>& warnings);
/// "2026-01-02 03:04:05 UTC", or "unknown (no reset was readable)".
std::string chrono_like_iso(double epoch_s);

/// The provider runtime state for `cwd`'s project, null when it cannot be had.
json_text::Json runtime_state_payload(const std::filesystem::path& cwd);
/// The runtime state JIV_RUNTIME_STATE_PATH names, else the one under the state
/// root `root` gives (asked only then); null when it cannot be had.
json_text::Json runtime_state_under(const std::function<std::filesystem::path()>& root);
/// $HOME/.jiv, or ./.jiv without HOME.
std::filesystem::path default_state_dir();
/// The Claude configuration directory `account` is bound to, none for an
/// api-key lane, or why it cannot be told (`jiv config accounts show`).
Result<std::optional<std::filesystem::path>, std::string> shell_account_binding(const std::string& account);

// ---- registry schema ----

/// None, or the exit-81 refusal of a registry that demands a newer reader; the
/// skew is journaled once per writer revision and versions.
std::optional<Refusal> check_registry_schema(const std::filesystem::path& registry, std::vector<std::string>& warnings);

}  // namespace jiv::spawn_gate_lanes
