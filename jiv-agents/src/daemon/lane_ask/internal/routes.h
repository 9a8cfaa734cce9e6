#pragma once
// The two roads of an ask that leave this file's PTY path: the Codex thread turn
// and the first-contact spawn.

#include <string>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::lane_ask::internal {

/// Submits the message to the row's thread actor and waits for the turn's receipt.
protocol::Response ask_codex_thread(const daemon::Ctx& ctx, uint64_t id, const state::RegistryEntry& row,
                                    const std::string& message);

/// Runs the daemon's spawn handler on a first-contact `agent.spawn` request.
protocol::Response first_contact_spawn(const daemon::Ctx& ctx, const protocol::Request& spawn);

}  // namespace jiv::lane_ask::internal
