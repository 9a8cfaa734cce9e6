#pragma once
// One reading of the host's load, taken by the daemon's machine watch on every
// tick, and what it leaves on disk when the process count runs away. The JSON
// form of a sample is shared: the spawn gate, the fleet views and the mux read
// the newest `machine_sample` event back by member name, so the member order
// and types here bind every reader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "fleet/census/components.h"
#include "home/paths/paths.h"

namespace jiv::machine_sample::probe {

using census::components::ProcRow;

/// Cumulative CPU ticks of the host: busy (user + nice + system), system and idle.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  bool operator==(const CpuTicks&) const = default;
};

/// A machine sample: 35 serialised members (absent ones written as null) and
/// four kept only in memory.
struct MachineSample {
  std::optional<std::string> sample_id;
  std::optional<double> load_1m, load_5m, load_15m;
  std::optional<double> cores;
  std::optional<double> busy_fraction, sys_fraction, busy_window_s;
  std::optional<std::uint64_t> runnable, processes, zombies, cargo_processes, test_processes;
  std::optional<double> compressor_gb, compressed_gb, swap_used_gb, swap_total_gb, total_mem_gb;
  std::optional<std::uint64_t> live_rows, leads, workers;
  std::optional<std::string> verdict;
  std::optional<double> busy_band, load_band_per_core, runaway_load_band_per_core;
  std::optional<std::uint64_t> runaway_load_hold_seconds, hot_escalation_seconds, took_ms;
  std::optional<json_text::Json> sessions, unresolved, top_rss, top_names, top_parents;
  std::optional<std::string> sessions_error;
  std::optional<json_text::Json> mux_issues;

  // Never serialised.
  std::vector<ProcRow> rows;     ///< the census, in listing order
  std::vector<ProcRow> top_cpu;  ///< at most three rows of highest CPU percent
  std::uint64_t throttle_minutes = 60;
  std::optional<CpuTicks> cpu_ticks;  ///< this sample's reading, for the next one

  /// The 35 members in their fixed order, then `verdict`, `busy_band` and
  /// `load_band_per_core` set in place (a float that is not finite is null).
  json_text::Json to_data(std::string_view verdict_text, double busy_band_value, double load_band_value) const;
  /// The 35 members as they stand.
  json_text::Json to_json() const;
};

/// Where a sample's readings come from; the defaults read this machine.
struct Sources {
  /// The process table; empty when it cannot be read.
  std::function<std::vector<ProcRow>()> census;
  /// The standard output of a program run once (any exit status); none when it cannot start.
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)> run;
  /// The CPU tick reading; none when it cannot be taken.
  std::function<std::optional<CpuTicks>()> cpu_ticks;
  /// The processors this process may use; none when unknown.
  std::function<std::optional<double>()> cores;
};

/// This machine's sources.
Sources host_sources();

/// One sample of the machine; `previous` is the last sample's `cpu_ticks`. Never fails.
MachineSample read(const paths::AgentsHome& home, std::optional<CpuTicks> previous);
/// The same over `sources` (an empty function falls back to the host's).
MachineSample read(const paths::AgentsHome& home, std::optional<CpuTicks> previous, Sources sources);

/// (compressor GiB, compressed GiB) of a `vm_stat` text; none when it does not parse.
std::optional<std::pair<double, double>> parse_vm_stat_memory(std::string_view text);
/// (total MiB, used MiB) of a `sysctl -n vm.swapusage` text; none without both or with total 0.
std::optional<std::pair<double, double>> parse_swapusage_mb(std::string_view text);

/// The ten most common program names: {"name", "count", "ppid"}.
json_text::Json top_name_rows(const std::vector<ProcRow>& rows);
/// The ten processes with most children: {"pid", "children", "command"}.
json_text::Json top_parent_rows(const std::vector<ProcRow>& rows);
/// Mux servers whose owner is gone or unproven, then sockets served twice.
json_text::Json mux_server_issues(const std::vector<ProcRow>& rows);

/// A failed snapshot step.
struct SnapshotError {
  std::string text;
  std::string message() const { return text; }
};

/// The snapshot file and the episode marker in the agents home.
inline constexpr const char* kSnapshotFile = "machine-process-snapshot.txt";
inline constexpr const char* kSnapshotMarker = "machine-process-snapshot.active";
/// The snapshot's size bound in bytes.
inline constexpr std::size_t kSnapshotCap = 1048576;
/// The process count that always counts as a runaway.
inline constexpr std::uint64_t kSnapshotFloor = 2000;

/// Writes `machine-process-snapshot.txt` once per episode of a process count at
/// or over 2000 (or twice the baseline); true when a snapshot was written.
Result<bool, SnapshotError> maybe_capture_process_snapshot(const paths::AgentsHome& home, std::uint64_t processes,
                                                           std::optional<std::uint64_t> baseline);
/// The same with the `ps` program named (a name looked up in PATH, or a path).
Result<bool, SnapshotError> maybe_capture_process_snapshot(const paths::AgentsHome& home, std::uint64_t processes,
                                                           std::optional<std::uint64_t> baseline,
                                                           const std::string& ps_program);

}  // namespace jiv::machine_sample::probe
