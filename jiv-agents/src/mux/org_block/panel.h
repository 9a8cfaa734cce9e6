#pragma once
// The sideline org block's panel: the last lanes reading with two short
// histories, rendered as four summary lines or the full panel, and painted into
// the last rows of the sideline.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mux/org_block/org_block.h"
#include "mux/wire/records.h"

namespace jiv::org_overlay {

using Instant = std::chrono::steady_clock::time_point;

/// One character per value: U+2581..U+2588 for the value clamped to [0, 1].
std::string spark(const std::deque<double>& values);

struct Panel {
  std::optional<Org> last_org;
  std::deque<double> cpu_history, memory_history;  ///< oldest first, at most 12
  std::optional<Instant> refreshed_at, retry_at;
  bool expanded = false;
  bool last_refresh_failed = false;
  bool in_flight = false;
  bool detailed = false;
  /// The host's capacity file as last read (beside each refresh and at attach).
  std::optional<Json> capacity;

  /// Takes a refresh's result at `now`; none is a failed refresh, retried 15 s later.
  void apply(std::optional<Org> org, Instant now);
  /// Whether a refresh is due at `now` (only while expanded and none runs).
  bool due(Instant now) const;
  /// The full panel for the roster ages of the view's agent rows.
  std::vector<std::string> expanded_lines(const std::vector<std::optional<uint64_t>>& ages, Instant now) const;
  /// Exactly four summary lines; `capacity` is the host's capacity file, if it could be read.
  std::vector<std::string> minimized_lines(const std::vector<std::optional<uint64_t>>& ages,
                                           const std::optional<Json>& capacity) const;
  /// The memory summary line: the host's capacity file first, else the "memory" arm.
  std::string memory_line(const std::optional<Json>& capacity) const;
};

/// The capacity file of host `host` in the agents home (`agents_home` when set
/// and not empty, else `.jiv/agents` under `home`); none when it cannot be read as JSON.
std::optional<Json> capacity_state_at(const std::optional<std::string>& agents_home,
                                      const std::optional<std::string>& home, const std::string& host);
/// This host's capacity file: the host is the machine id, else the host name, else "unknown-host".
std::optional<Json> capacity_state();

/// One run of `jiv doctor lanes --json` (the program at `jiv`), killed at `bound`:
/// its payload when its output reads, whatever its exit status; none otherwise.
std::optional<Org> run_lanes(const std::string& jiv, std::chrono::seconds bound = std::chrono::seconds(10));

/// Writes `lines` into rows top.. (before `bottom`) of the grid, each cut at `width` columns, dim.
void paint_org_block(std::vector<proto::Cell>& grid, std::vector<std::string> lines, size_t top, size_t bottom,
                     size_t stride, size_t width);

}  // namespace jiv::org_overlay
