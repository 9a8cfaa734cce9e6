#pragma once
// The daemon's "agent.rename": a new registry label for one agent, through the
// plain registry rename (stale holders displaced, live holders refuse). A lead
// of a live team takes its team along: the team is renamed with it, and the
// label is rolled back when the team cannot follow.

#include <functional>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "daemon/context/context.h"
#include "home/paths/paths.h"
#include "protocol/wire/protocol.h"
#include "teams/names/team_rename.h"

namespace jiv::daemon::rename_handler {

/// The team step (`team_names::rename_team` over the agents home's files):
/// session, new name, apply flag.
using TeamStep = std::function<Result<std::optional<team_names::TeamRenamed>, std::string>(
    const std::string& session, const std::string& new_name, bool apply)>;

/// Answers one rename request on the agents home's registry and team store.
protocol::Response respond(const paths::AgentsHome& home, const protocol::Request& req);

/// The same over a given team step.
protocol::Response respond_with(const paths::AgentsHome& home, const protocol::Request& req, const TeamStep& team);

/// The method table's handler: `respond` on the context's agents home.
protocol::Response handle_rename(const Ctx& ctx, const protocol::Request& req);

}  // namespace jiv::daemon::rename_handler
