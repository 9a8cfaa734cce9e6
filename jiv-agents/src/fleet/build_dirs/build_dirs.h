#pragma once
// The managed cargo build base, and the shared compiler cache server (sccache)
// the daemon keeps usable for agents' cargo builds when the operator opted in:
// finding the program, its environment, starting it, and recognising and
// restarting a wedged server.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jiv::cargo_build_dirs {

/// JIV_CARGO_TARGETS_BASE, else `paths.cargo_targets_base` of the configuration for
/// `dir` (a leading "~" expanded), else `cargo-build` under JIV_RECLAIM_STATE_ROOT,
/// else under the state root.
std::filesystem::path jiv_build_base(const std::filesystem::path& dir);

/// One process as the cache supervision reads it.
struct ProcRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint64_t elapsed_secs = 0;
  std::optional<uint64_t> start_time;  ///< the proof a signal is checked against
  std::string command;
};

/// The process table with ages and start times; empty when it cannot be read.
std::vector<ProcRow> proc_rows();

/// The first row that is the cache server: "(sccache)", "... sccache --start-server",
/// or a single word whose base name is sccache.
std::optional<uint32_t> sccache_row_pid(const std::vector<ProcRow>& rows);

/// The first PATH directory holding a file named sccache.
std::optional<std::filesystem::path> sccache_bin();

/// SCCACHE_DISABLE "1" refuses; else the global `build.sccache = true` or JIV_SCCACHE "1".
bool sccache_opted_in();

/// Sets SCCACHE_DIR (the build base's `sccache`) and SCCACHE_IDLE_TIMEOUT ("0") in this
/// process's environment, each only when unset, when the program exists. Changes the
/// environment: only before any thread is started.
void fill_sccache_env(const std::filesystem::path& dir);

/// The server's pid in the current process table.
std::optional<uint32_t> sccache_server_pid();

/// Starts `sccache --start-server` detached unless running, missing or not opted in.
void ensure_sccache_server_unless(bool server_running);
void ensure_sccache_server();

struct WedgeReport {
  uint64_t stuck_clients = 0;
  uint64_t oldest_client_secs = 0;
  uint32_t server_pid = 0;
  std::optional<uint64_t> server_start;
};

/// A server with no child and clients at least `min_age_secs` old but younger than it.
std::optional<WedgeReport> sccache_wedge(const std::vector<ProcRow>& rows, uint64_t min_age_secs);

/// Stops the server (`--stop-server`, ten seconds at most), kills it only while its pid
/// still names the process that started at `server_start`, then starts a fresh one
/// when opted in. Blocks.
void restart_sccache_now(uint32_t server_pid, std::optional<uint64_t> server_start);

/// `restart_sccache_now` on a detached thread of its own; returns at once.
void restart_wedged_sccache(uint32_t server_pid, std::optional<uint64_t> server_start);

/// The working directories of live cargo processes (`live_cwds("cargo")`), served
/// from a copy for 30 seconds after a successful reading; none when unreadable.
std::optional<std::vector<std::filesystem::path>> live_cwds_cached();

}  // namespace jiv::cargo_build_dirs
