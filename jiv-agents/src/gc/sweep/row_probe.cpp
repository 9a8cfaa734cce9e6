/*
 * Turns registry rows into handles, asks one batched truth probe about them and reduces the
 * answers to whole seconds keyed by handle. Both probe functions share this path and differ only
 * in what the probe is given: the handles alone, or the caller's rows as well. The keys of the
 * result come from row_handle, so a lookup has to build its key the same way.
 */
#include "gc/sweep/row_probe.h"

#include <cmath>
#include <limits>

#include "evidence/truth_probe/truth_probe.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc {

std::string row_handle(const state::RegistryEntry& row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) return *row.harness_session_id;
  return row.short_id.empty() ? row.name : row.short_id;
}

namespace {

std::int64_t whole_seconds(double age) {
  // NaN compares false with both bounds below, so it would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(age)) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (age >= 9223372036854775808.0) return kMax;
  // -2^63 itself fits, so only values strictly below it saturate.
  if (age < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(std::trunc(age));
}

}  // namespace

std::map<std::string, std::optional<std::int64_t>> ages_of(const std::vector<std::string>& handles,
                                                            const truth_probe::ProbeResult& result) {
  std::map<std::string, std::optional<std::int64_t>> out;
  for (const auto& h : handles) {
    auto it = result.truth.find(h);
    // Entries are written only for measured ages, so the optional in the map always holds a value
    // here.
    if (it == result.truth.end() || !it->second.last_activity_age_s) continue;
    out[h] = whole_seconds(*it->second.last_activity_age_s);
  }
  return out;
}

namespace {

std::vector<std::string> handles_of(const std::vector<state::RegistryEntry>& rows) {
  std::vector<std::string> handles;
  handles.reserve(rows.size());
  for (const auto& r : rows) handles.push_back(row_handle(r));
  return handles;
}

}  // namespace

std::map<std::string, std::optional<std::int64_t>> probe_entry_ages(const std::vector<state::RegistryEntry>& rows) {
  if (rows.empty()) return {};
  const auto handles = handles_of(rows);
  // No deadline of its own: the probe bounds each socket wait itself.
  return ages_of(handles, truth_probe::family1_truth_probe_many_measured_within(handles, std::nullopt));
}

std::map<std::string, std::optional<std::int64_t>> probe_entry_ages_over(const std::vector<state::RegistryEntry>& rows) {
  if (rows.empty()) return {};
  const auto handles = handles_of(rows);
  return ages_of(handles, truth_probe::probe_many_over(rows, handles, std::nullopt));
}

}  // namespace jiv::gc
