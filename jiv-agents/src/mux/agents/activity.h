#pragma once
// Each agent's recent tool activity for the agents view: the registry holds only
// running totals of tool calls and errors, so every table build samples them and
// keeps the last eight per-period deltas per agent, in one table that lives as
// long as the server. Also the test of whether two paths name one project.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/rows/registry_rows.h"

namespace jiv::mux_agents::row_set {

using ActivityClock = std::chrono::steady_clock;
/// One period's (tool calls, tool errors) deltas, each at most 255.
using ActivitySample = std::pair<uint8_t, uint8_t>;

/// Samples kept per agent, the shortest period, and how long an unsampled ring lives.
inline constexpr std::size_t kActivitySamples = 8;
inline constexpr std::chrono::seconds kActivityPeriod{5};
inline constexpr std::chrono::seconds kActivityExpiry{600};

/// The agent key a row's ring is kept under: its Claude session id, else its
/// harness session id (even empty), else its name.
std::string activity_key(const agents_view::RegistryAgent& row);

/// The rings of every agent sampled lately.
class ActivityTable {
 public:
  /// Takes one sample of each row that carries tool totals and is due at `now`.
  void sample(const std::vector<agents_view::RegistryAgent>& rows, ActivityClock::time_point now);
  /// The row's samples, oldest first; none when it has no ring.
  std::optional<std::vector<ActivitySample>> activity_of(const agents_view::RegistryAgent& row) const;

 private:
  struct Ring {
    std::deque<ActivitySample> samples;
    std::optional<ActivityClock::time_point> last;
    std::pair<uint64_t, uint64_t> totals{0, 0};
  };
  mutable std::mutex mu_;
  std::map<std::string, Ring> rings_;
};

/// The server's one table.
ActivityTable& rings();

/// Whether two directories name one project: equal leaves, a leaf equal to the
/// other's parent's leaf, or one non-empty parent.
bool same_project(std::string_view a, std::string_view b);

}  // namespace jiv::mux_agents::row_set
