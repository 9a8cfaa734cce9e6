#pragma once
// Which attach ids are really live: the registry can be wrong (a Claude process
// died without its row being told, or its pid went to another process), so its
// claims of life are checked against the process table before anything is
// resumed or re-attached. The table is read only when some claim needs it, and a
// table that cannot be read makes the answer unknown, never "none live".

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::mux_rows::argv_witness {

/// What the witness reads of the machine; tests stand in their own.
struct ProcessView {
  /// The command line (argv joined by blanks) of every readable process; none when the table cannot be read.
  std::function<std::optional<std::vector<std::string>>()> command_lines;
  /// False only when the process is known not to exist (ESRCH).
  std::function<bool(int32_t pid)> exists;
  /// A process's start time in microseconds since the epoch; none when unreadable.
  std::function<std::optional<uint64_t>(int32_t pid)> start_time;
};

/// The machine's own, over /proc.
const ProcessView& machine();

/// The command lines of all running processes that could be read; none when /proc cannot be listed.
std::optional<std::vector<std::string>> live_process_argvs();

/// A process's start time, as recorded rows' `pid_start_time` are.
std::optional<uint64_t> registry_start_time(int32_t pid);

/// The attach ids of the registry text whose claim of life is stale; none when
/// a stale claim needed the process table and it could not be read.
std::optional<std::set<std::string>> stale_live_attach_ids(std::string_view registry_text, const ProcessView& view);

/// The attach ids live now: the registry's non-terminal rows less the stale ones,
/// and the Claude rosters' workers; none when the staleness could not be told.
std::optional<std::set<std::string>> live_attach_ids_snapshot(const ProcessView& view = machine());

}  // namespace jiv::mux_rows::argv_witness
