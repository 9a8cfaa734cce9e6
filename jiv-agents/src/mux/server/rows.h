#pragma once
// What the server knows of the agents in its panes, from the agent registry and
// from the workers it holds back: binding a slot's reference to a live pane, and
// keeping the operator's seen-done marks only while they still mean something.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mux/agents/spawn_journal.h"

namespace jiv::mux_server {

/// A worker whose start the server holds back; its pane is a placeholder shell.
using HeldWorker = mux_agents::spawn_journal::HeldWorker;

/// What the server reads of one agent-registry row.
struct RegistryRow {
  std::optional<std::string> session_id, harness_session_id;
  std::optional<std::string> mux_session;  ///< the mux session whose pane runs it
  std::optional<uint64_t> pane;
  bool exited = false;
  bool done = false;
};

using PaneLive = std::function<bool(uint64_t)>;

/// The live pane of `session` that a reference names: a held worker's name or
/// session id, else a row's session id (exactly, else as an unambiguous prefix).
std::optional<uint64_t> resolve_local_pane(std::string_view reference, const std::map<uint64_t, HeldWorker>& held,
                                           const std::vector<RegistryRow>& rows, std::string_view session,
                                           const PaneLive& live);

/// Forgets the seen-done mark of each pane of `session` whose row is no longer
/// a live pane's done row.
void prune_seen_done(std::set<uint64_t>& seen, const std::vector<RegistryRow>& rows, std::string_view session,
                     const PaneLive& live);

}  // namespace jiv::mux_server
