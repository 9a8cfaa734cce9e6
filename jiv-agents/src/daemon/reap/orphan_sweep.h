#pragma once
// The orphan process reap: programs that agents started and that outlived the
// agent (front-end runs, stdio MCP servers, background spares and pty hosts)
// are found in the process table once they are adopted by init and old enough,
// confirmed by a second look, and ended. One `orphan_reap_sweep` event per run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::gc {

/// One process of the listing.
struct ProcRow {
  std::string args;           ///< the command line, its words joined by single spaces; never empty
  uint64_t elapsed_secs = 0;  ///< the process's age
  uint32_t pid = 0;
  uint32_t ppid = 0;

  bool operator==(const ProcRow&) const = default;
};

// The `ps` etime reader lives with the other time texts.
using time_text::parse_etime;

/// One listing line "pid ppid etime args...", or none when it is not one.
std::optional<ProcRow> parse_proc_line(std::string_view line);

/// True when the command line is a stdio MCP server ("serve --mcp", or a
/// "codegraph" program run with "--liftoff-only").
bool names_stdio_mcp_server(std::string_view command_line);

/// True when the row is an orphan of the kinds the reap ends: adopted by
/// `adopter` (init), at least `threshold_secs` old, owned by no registry row,
/// not this process, and a front-end run, stdio MCP server or background spare.
bool is_reapable_orphan(const ProcRow& row, uint64_t threshold_secs, const std::vector<uint32_t>& live_pids,
                        uint32_t adopter = 1);

/// The registry rows' `pid` and `keeper_child_pid`, in row order; none when the
/// registry cannot be read (the reap then kills nothing).
std::optional<std::vector<uint32_t>> registry_live_pids(const paths::AgentsHome& home);

/// The same pids of rows already read.
std::vector<uint32_t> live_pids_of(const std::vector<state::RegistryEntry>& rows);

/// What a sweep takes from the machine; the defaults are the real ones.
struct SweepHost {
  std::string ps = "ps";                       ///< the listing program, looked up in PATH
  uint32_t adopter = 1;                        ///< the process that adopts orphans
  std::optional<uint32_t> uid;                 ///< the user whose processes may be ended; none: this process's
  std::chrono::milliseconds term_grace{2000};  ///< time to exit after SIGTERM before SIGKILL
  uint64_t ps_timeout_secs = 10;               ///< each `ps` run is killed after this
};

/// True when the process runs as `uid` and carries the identity stamp every
/// harness launch of this system puts on its children (inherited by what the
/// agent starts). A process without it is never signalled.
bool launched_by_us(uint32_t pid, uint32_t uid);

/// One run: lists, ends the confirmed orphans, journals `orphan_reap_sweep`;
/// returns how many were reaped. Without live pids nothing is signalled.
uint64_t orphan_sweep(const events::EventEmitter& emitter, std::chrono::seconds older_than,
                      const std::optional<std::vector<uint32_t>>& live_pids, const SweepHost& host = {});

}  // namespace jiv::gc
