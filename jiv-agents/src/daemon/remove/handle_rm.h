#pragma once
// The daemon's agent.rm: tears an agent down part by part, removes its row by
// identity, leaves a tombstone, journals agent_removed and answers what was
// removed, what was already gone and what was kept.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/remove/rm_teardown.h"
#include "drivers/claude/agents_listing.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon {

/// The operations a removal reaches the outside world through. `production_rm_ops`
/// binds the real ones; tests replace them.
struct RmOps {
  /// Reads the Claude roster (every account).
  std::function<claude_roster::ClaudeAgentsSnapshot()> roster;
  /// Removes a Claude background job by short id: none on success, else the error text.
  std::function<std::optional<std::string>(const std::string&)> claude_rm;
  /// Stops a Claude background session; true when the stop was confirmed.
  std::function<bool(const std::string&)> claude_stop;
  /// Kills a mux pane: true when killed now, false when it was already gone, or the error text.
  std::function<Result<bool, std::string>(const std::string&, uint64_t)> pane_kill;
  /// Probes a mux pane.
  rm_teardown::PaneProbeFn pane_probe;

  /// Ends a hosted Codex thread: (kept, teardown label).
  std::function<std::pair<bool, std::string>(const Ctx&, const state::RegistryEntry&)> end_codex_thread;
  /// Drops the daemon's hold on a Codex thread actor by agent name.
  std::function<void(const Ctx&, const std::string&)> drop_codex_thread;
  /// Stops a pane-hosted row's process: (confirmed, detail).
  std::function<std::pair<bool, std::string>(const state::RegistryEntry&)> stop_pane_process;
  /// Stops a live row's worker or keeper; true when confirmed down.
  std::function<bool(const Ctx&, const state::RegistryEntry&)> stop_worker;
  /// Resolves the requested name against the loaded registry: the row, or the
  /// resolver's refusal (an empty refusal: nothing matched).
  std::function<Result<state::RegistryEntry, std::string>(const Ctx&, const std::string& name,
                                                          const state::Registry& registry, bool cross_project)>
      resolve;
  /// Releases the removed session's claims, adding its receipt to the result.
  std::function<void(const Ctx&, const state::RegistryEntry&, Json& result)> release_claims;
};

/// The production operations.
RmOps production_rm_ops();

/// Answers one agent.rm request with the given operations.
protocol::Response handle_rm_with(const Ctx& ctx, const protocol::Request& req, const RmOps& ops);

/// Answers one agent.rm request with the production operations.
protocol::Response handle_rm(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon
