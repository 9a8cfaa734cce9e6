#pragma once
// Reaching a Codex thread agent's actor: the live one from the daemon's thread
// table, or a new one on the recorded app-server thread, reopened on a new
// connection and recorded in the agent's row.

#include <memory>
#include <string>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_actor.h"
#include "registry/row/registry_entry.h"

namespace jiv::lane_ask {

using ActorPtr = std::shared_ptr<lanes::CodexThreadActor>;

/// The row's live actor, or a new one on its reopened thread; a refusal text
/// otherwise (no row change, no event, no table entry). `row` is the caller's copy.
Result<ActorPtr, std::string> ensure_codex_thread_handle(const daemon::Ctx& ctx, const state::RegistryEntry& row);

}  // namespace jiv::lane_ask
