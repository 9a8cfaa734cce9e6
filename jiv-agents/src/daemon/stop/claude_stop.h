#pragma once
// Stopping a background Claude Code session: refuse an attended one, capture
// its processes, ask `claude stop`, end the captured survivors ourselves, and
// only then mark the row exited with its stop record.

#include <optional>
#include <string>
#include <vector>

#include "daemon/stop/claude_target.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::daemon::claude_stop {

/// What the survivor pass did: whether any target was signalled, and the
/// targets that outlived SIGKILL and were still provably the same processes.
struct Survivors {
  bool signalled = false;
  std::vector<uint32_t> stubborn;
};

/// Gives the captured processes 5 s to end by themselves, then ends each one
/// still provably the captured process with SIGTERM (5 s) and SIGKILL (2 s).
Survivors end_survivors(const std::vector<Target>& targets);

/// Ends the row's own process (pid and start time both recorded and proven):
/// true when it is gone after the signals.
bool stop_claude_pid_confirmed(std::optional<uint32_t> pid, std::optional<uint64_t> start);

/// Marks the row exited with the Claude stop record, in one registry transaction,
/// and records its wake name. The row is found again by `row`'s name and must
/// still be the same session (session id and creation time); a row that left
/// or was replaced meanwhile is not touched. The error answer of a failed write.
std::optional<protocol::Response> mark_claude_stopped(const Ctx& ctx, const protocol::Request& req,
                                                      const state::RegistryEntry& row);

/// The whole Claude lane of `agent.stop`: every outcome is the request's answer.
protocol::Response stop_claude(const Ctx& ctx, const protocol::Request& req, const std::string& name,
                               const state::RegistryEntry& row);

}  // namespace jiv::daemon::claude_stop
