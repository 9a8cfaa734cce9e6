#pragma once
// The handle the sweep knows a registry row by, and the batched age probe of
// many rows: how long since each session last did anything.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::truth_record {
struct ProbeResult;
}
namespace jiv::truth_probe {
using ProbeResult = truth_record::ProbeResult;
}

namespace jiv::gc {

/// `harness_session_id` when not empty, else `short_id` when not empty, else `name`.
std::string row_handle(const state::RegistryEntry& row);

/// Seconds since each row's last activity, by handle; absent where nothing was
/// measured. One batched truth probe; no rows ask nothing.
std::map<std::string, std::optional<std::int64_t>> probe_entry_ages(const std::vector<state::RegistryEntry>& rows);

/// The same over rows the caller holds, which the registry need not carry (a
/// row made up for a question): answered over `rows` when no daemon answers.
std::map<std::string, std::optional<std::int64_t>> probe_entry_ages_over(const std::vector<state::RegistryEntry>& rows);

/// The ages a probe answered for `handles`: fractions cut toward zero, too
/// large saturated, NaN as 0; a handle without a measured age is absent.
std::map<std::string, std::optional<std::int64_t>> ages_of(const std::vector<std::string>& handles,
                                                            const truth_probe::ProbeResult& result);

}  // namespace jiv::gc
