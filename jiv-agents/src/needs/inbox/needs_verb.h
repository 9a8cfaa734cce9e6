#pragma once
// The `needs` verb of jiv-agents: its arguments read, one of its doors chosen
// (the listing, the items view, the answer, archive and clear-settled doors)
// and run; the door's status is the process's exit status.

#include <span>
#include <string>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::needs {

/// Runs the verb over the words after `needs` and the agents home.
int run_needs(std::span<const std::string> rest, const paths::AgentsHome& home);

}  // namespace jiv::needs
