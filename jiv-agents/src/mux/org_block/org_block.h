#pragma once
// The lanes payload of the sideline's org block: the machine and fleet reading
// that `jiv doctor lanes --json` prints, read strictly (a repeated member, a
// wrong type, a missing name or trailing text refuses the whole document), and
// the census's team line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::org_overlay {

using json_text::Json;

/// One named reading; the panel looks members up in `value`.
struct Arm {
  std::string name, state;
  Json value;
  std::string reason;
};

struct Unattributed {
  uint32_t count = 0;
  std::vector<std::string> rows;
};

struct ShareReading {
  std::optional<uint32_t> leads, share, held;
  std::optional<Unattributed> unattributed;
};

struct TopConsumer {
  std::string name;
  uint32_t procs = 0;
  double cpu_pct = 0;
  std::optional<std::string> worktree;
  uint32_t worktree_procs = 0;
};

struct Census {
  std::optional<uint32_t> leads, lead_conflicts, workers, tests, roster_rows;
  std::optional<std::string> attribution_gap;
  std::optional<ShareReading> share;
  /// None: the footprint reading is dark; empty: nothing was measured.
  std::optional<std::vector<TopConsumer>> top_consumers;
  std::optional<uint64_t> read_ms;
};

struct Org {
  std::optional<uint32_t> lane_count;
  std::optional<double> per_lane_cpu_cores, per_lane_mem_gb;
  std::string cost_source, refused_reason;
  Census census;
  std::vector<Arm> arms;

  /// The first arm named `name`, if any.
  const Arm* arm(std::string_view name) const;
  /// Member `key` of the first arm named `name` when it is a JSON number.
  std::optional<double> arm_number(std::string_view name, std::string_view key) const;
};

/// The payload of the child's standard output, or none when any of it is unreadable.
std::optional<Org> read_org(std::string_view out);

/// The five activity counts of the team's workers.
struct CensusSplit {
  uint32_t working = 0, idle = 0, stale = 0, dead = 0, unknown = 0;
  /// Each non-zero count with its word, joined by " · ".
  std::string render() const;
};

/// The split of workers by the age of their last activity: none is unknown,
/// under 300 s working, under 7,200 idle, under 28,800 stale, else dead.
CensusSplit split_ages(const std::vector<std::optional<uint64_t>>& ages);

/// The team line: the lead count and the workers split by the age of their last activity.
std::string census_line(std::optional<uint32_t> leads, const std::vector<std::optional<uint64_t>>& ages);
/// The count in decimal, or "unknown".
std::string count_or_unknown(std::optional<uint32_t> n);

}  // namespace jiv::org_overlay
