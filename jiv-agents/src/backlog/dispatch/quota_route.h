#pragma once
// The quota route: before an autonomous dispatch, whether the provider the launch
// would use has room, read from the provider runtime state and the quota settings.
// It only reads (the configuration and the runtime state afresh on every call),
// writes nothing and journals nothing; every failure reads as "unknown".

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::agents_config {
class ConfigValue;
}

namespace jiv::backlog::quota_route {

/// The quota settings under `accounts.quota`, each key of the wrong type at its default.
struct QuotaConfig {
  bool observe = false;
  bool defer_dispatch = false;
  double defer_threshold_pct = 90.0;
  long long probe_ttl_seconds = 300;
  long long defer_horizon_minutes = 60;
  bool pick_on_launch = false;
};

/// One usage window of a provider's last probe.
struct UsageWindow {
  std::optional<double> resets_at;
  double used_pct = 0;
};

/// The reading of one provider.
struct QuotaSignal {
  std::optional<double> until;
  std::string provider;
  std::string basis;  ///< "probed", "observed", or why nothing was read
  bool defer = false;
  bool cutover = false;
  std::string state = "unknown";  ///< "ok", "low", "exhausted" or "unknown"
};

/// The route's decision for one dispatch.
struct AutonomousRoute {
  std::optional<double> until;
  std::string action;  ///< "cutover", "stay", "unknown-proceed" or "defer"
  std::string reason;
  std::string provider;
  std::optional<std::string> destination, cli;
  std::string state;
  bool defer = false;  ///< the signal's, set only in a cutover
};

/// True when the node, the caller or the `target` dispatch configuration pins the launch.
bool launch_is_pinned(const nlohmann::ordered_json& node, const std::optional<std::string>& harness,
                      const std::optional<std::string>& model, const std::optional<std::filesystem::path>& dir);
/// Seconds since the epoch with their fraction; 0 before the epoch.
double now_secs();
/// The route for a dispatch on `provider` (`node_id` names the dispatch only).
AutonomousRoute select_autonomous_route(const std::string& provider, const std::optional<std::string>& priority,
                                        bool pinned, const std::optional<std::filesystem::path>& dir,
                                        const std::string& node_id, double now);

/// The quota settings seen from `dir` (else the current directory, else ".").
QuotaConfig load_quota_config(const std::optional<std::filesystem::path>& dir);
/// The runtime state object, or none when it is missing or unreadable.
std::optional<nlohmann::json> read_state_payload(const std::optional<std::filesystem::path>& dir);
/// The signal of one provider.
QuotaSignal evaluate_quota_signal(const std::string& provider, const std::optional<std::string>& priority,
                                  const std::optional<std::filesystem::path>& dir, long long cutover_minutes,
                                  double now);
/// The headroom reading: (state, until).
std::pair<std::string, std::optional<double>> headroom_from(const std::vector<UsageWindow>& windows, bool partial,
                                                            double probed_at, std::optional<double> rate_limited_until,
                                                            std::optional<double> last_error_at, double threshold,
                                                            double now);
/// Where an exhausted launch may go: (provider id, its harness), or none.
std::optional<std::pair<std::string, std::string>> select_destination(const std::optional<std::filesystem::path>& dir,
                                                                      const std::string& current, double now);
/// The record table of `id` among provider records (an array or a table), or none.
const agents_config::ConfigValue* record_by_id(const agents_config::ConfigValue& records, const std::string& id);

}  // namespace jiv::backlog::quota_route
