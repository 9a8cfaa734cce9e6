#pragma once
// The daemon's answer to `agent.spawn` for an idle Claude session it is to
// host headless: the registry checks, the session claim, the stream worker
// started and proven, the registry row in one transaction, the reports the
// agent sent before its row existed, and the birth.

#include <optional>
#include <string>
#include <vector>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/identity/spawn_contract.h"

namespace jiv::lanes {

/// How long the lane waits for the worker's socket to appear, and how often it looks.
inline constexpr std::chrono::seconds kStreamSocketWait{10};
inline constexpr std::chrono::milliseconds kStreamSocketPoll{25};

/// Hosts the session `resume_id` in a new stream worker and answers the request.
/// `child_argv`, when given, replaces the Claude command line the lane would build.
protocol::Response spawn_claude_stream_lane(const std::optional<std::vector<std::string>>& child_argv,
                                            const daemon::Ctx& ctx, const protocol::Request& req,
                                            const std::string& name, const std::string& cwd,
                                            const std::optional<std::string>& resume_id,
                                            const std::optional<spawn_contract::SpawnProvenance>& provenance);

}  // namespace jiv::lanes
