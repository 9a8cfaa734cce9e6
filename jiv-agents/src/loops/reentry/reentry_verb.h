#pragma once
// The `reentry-plan` verb of jiv-agents: the re-entry plan of one registry row
// printed as JSON, or the Claude session-holder report for a list of sessions.

#include <span>
#include <string>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::reentry {

/// `reentry-plan holder <uuid>...` or `reentry-plan <name> [--transition T] [--session S]`;
/// exit 0 with the plan, 2 on a usage error, 3 on a refusal, 1 when the plan cannot be written.
int run_reentry_plan(std::span<const std::string> args, const paths::AgentsHome& home);

}  // namespace jiv::reentry
