#pragma once
// The daemon's answer to `agent.spawn` for a Codex app-server thread it owns:
// checks, the lead recovery gate, the working directory, the thread start, the
// registry row, the actor filed in the thread table, the first turn, the birth.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_entry.h"
#include "protocol/wire/protocol.h"
#include "registry/identity/spawn_contract.h"

namespace jiv::lanes {

/// The spawn's role: none, a level and scope, or the refusal text.
Result<std::optional<Role>, std::string> role_from_params(const nlohmann::ordered_json& params);

/// The first node row that holds a lead spawn back: the unfinished recovery node, by id.
std::optional<std::string> codex_lead_recovery_blocker(const std::vector<nlohmann::ordered_json>& rows);

/// The directory a `target` spawn for `node` runs in, or the refusal text.
Result<std::string, std::string> resolve_target_cwd(const std::string& cwd, const std::optional<std::string>& node,
                                                    const std::string& message);

/// Refuses `-c` overrides that would undo the thread's posture: another sandbox
/// mode or approval policy than the one resolved, or writable roots that bypass
/// the granted ones.
Result<void, std::string> check_sandbox_overrides(const nlohmann::ordered_json& config,
                                                  const codex_posture::CodexPosture& posture);

/// Spawns a Codex thread agent and answers the request.
protocol::Response spawn_codex_thread_lane(const daemon::Ctx& ctx, const protocol::Request& req,
                                           const std::string& name, const std::string& cwd, const std::string& harness,
                                           const std::optional<spawn_contract::SpawnProvenance>& provenance);

/// Journals `agent_spawn_failed` {name, provider, substrate "thread", reason} and answers `invalid_params`.
protocol::Response thread_spawn_refusal(const daemon::Ctx& ctx, const protocol::Request& req, const std::string& name,
                                        const std::string& provider, const std::string& reason);

}  // namespace jiv::lanes
