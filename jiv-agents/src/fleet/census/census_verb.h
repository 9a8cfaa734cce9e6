#pragma once
// jiv-agents census: the long-lived components of this machine (daemon, keepers,
// mux servers, the Codex app-server) with whether each runs the current build
// and what a daemon swap does to it; `--ps` prints the raw process table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "client/rpc/client.h"
#include "os/census/census.h"

namespace jiv::census::components {

/// One process as the process-table report shows it.
struct ProcRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  char state = '?';
  uint64_t elapsed_secs = 0;
  double cpu_percent = 0;  ///< processor time over the process's lifetime
  uint64_t rss_kib = 0;
  std::string command;
};

struct ProcTable {
  std::vector<ProcRow> rows;
  std::size_t unreadable = 0;
};

/// The machine's processes, read once.
ProcTable process_table();

/// One line per process: pid, ppid, state, elapsed ([[dd-]hh:]mm:ss), %cpu,
/// rss (KiB) and command, with line feeds and carriage returns in commands
/// written as \012 and \015.
std::string ps_text(const ProcTable& t);

/// The process-table report: one line of compact JSON (ps, unreadable,
/// sccache_server_pid, sccache_restarts_1h).
std::string ps_report();

/// The daemon's row from the outcome of a status call.
json_text::Json daemon_row(const Result<protocol::Response, client::ClientError>& status);

/// One row per mux session `jiv mux ls --json` lists.
std::vector<json_text::Json> mux_rows(const std::vector<ProcessRow>& table);

/// The Codex app-server's row; none without a codex program.
std::vector<json_text::Json> codex_app_server_rows();

/// The verb: the words after the verb word.
int run_census(std::span<const std::string> words);

}  // namespace jiv::census::components
