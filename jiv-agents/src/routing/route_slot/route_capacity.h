#pragma once
// Whether every harness and account lane has headroom now: the provider runtime
// state, a bounded usage refresh through the jiv program, the account identity
// proof, and the per-row readers the slot's legs apply to the reading.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// $HOME/.jiv, or ./.jiv without HOME.
std::filesystem::path default_state_dir();
/// The provider runtime state for `cwd`'s project, null when it cannot be had.
Json runtime_state_payload(const std::filesystem::path& cwd);
/// `jiv config accounts usage --refresh --json` within the time-out: its object, or nothing.
std::optional<Json> refresh_usage_readings(const std::filesystem::path& cwd, uint64_t timeout_secs,
                                           uint32_t timeout_nanos);
/// The account ids of `harness`: inventory rows first, then `accounts.records`.
std::vector<std::string> harness_accounts(const std::string& harness, const Json& rows,
                                          const std::filesystem::path& cwd);
/// The capacity reading: one entry per harness with its state, window and per-account maps.
Json capacity(const Json& inventory, const std::filesystem::path& cwd, const std::optional<Json>& refresh, double now);

/// One state word per entry of the readings ("unknown" where an entry has no text state).
Json capacity_summary(const Json& readings);

struct RowCapacity {
  std::string state;
  std::string window;
  std::string age;
};
/// A row's verdict against its harness's entry of the reading.
RowCapacity row_capacity(const Json& row, const Json* entry);
/// How many of the lanes read "unknown" because their evidence is stale or absent.
size_t outdated_lane_count(const std::vector<std::pair<std::string, std::string>>& pairs, const Json& rows,
                           const Json& reading);

/// The vendor maps the walk weighs providers by: vendor counts, vendor count
/// errors and vendor caps, from the request when it carries any of them, else
/// read fresh for `cwd`.
std::tuple<Json, Json, Json> vendor_maps(const Json& request, const std::filesystem::path& cwd);

}  // namespace jiv::route_slot
