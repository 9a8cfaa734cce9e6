#pragma once
// jiv-agents census: the long-lived components of this machine (daemon, keepers,
// mux servers, the Codex app-server) with whether each runs the current build
// and what a daemon swap does to it; `--ps` prints the raw process table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "client/rpc/client.h"
#include "fleet/census/components.h"
#include "home/state_migrate/keeper_census.h"
#include "os/census/census.h"

namespace jiv::census::components {

/// The machine's processes in their source's listing order.
struct ProcessTable {
  std::vector<ProcRow> rows;
  std::size_t unreadable = 0;  ///< listed pids whose record could not be read
};

/// The machine's processes, read once from the kernel. The state is one of R, T,
/// U, S and Z; a zombie has no CPU or memory; a process whose arguments cannot be
/// read is named by its short name. `cpu_percent` is the process's CPU time over
/// its whole life: the kernel gives no rate without a second sample.
ProcessTable process_table();

/// The table of `ps -Ao pid,ppid,state,etime,%cpu,rss,command` (bounded at 10 s;
/// empty when it cannot run or is cut).
ProcessTable process_table_ps();

/// The rows of a `ps` listing of those columns, its header line skipped.
ProcessTable parse_ps_table(std::string_view text);

/// The header "PID PPID STAT ELAPSED %CPU RSS COMMAND", then one line per
/// process: pid, ppid, state, elapsed ([[dd-]hh:]mm:ss), %cpu, rss (KiB) and
/// command, with line feeds and carriage returns in commands written as \012
/// and \015.
std::string ps_text(const ProcessTable& t);

/// The process-table report: one line of compact JSON (ps, unreadable,
/// sccache_server_pid, sccache_restarts_1h).
std::string ps_report();

/// The daemon's row from the outcome of a status call.
json_text::Json daemon_row(const Result<protocol::Response, client::ClientError>& status);

/// One row per mux session `jiv mux ls --json` lists.
std::vector<json_text::Json> mux_rows(const std::vector<ProcRow>& table);

/// The Codex app-server's one row: its versions, health and home, with the pid
/// and start its daemon state records (null when it records none).
std::vector<json_text::Json> codex_app_server_rows();

/// The keeper rows followed by the mux rows, both over one fresh process table.
std::vector<json_text::Json> census_blocking();

/// The census as the state relocation reads it: the component, verdict, graph
/// and pid of each row of `census_blocking`.
state_migrate::KeeperCensus relocation_census();

/// The verb: the words after the verb word.
int run_census(std::span<const std::string> words);

}  // namespace jiv::census::components
