#pragma once
// The ask route for OpenCode targets: serve threads are asked through their
// session; every other OpenCode agent is refused with how to drive its pane.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::state {
struct Registry;
}

namespace jiv::opencode_ask {

/// (handled, exit code) for an `agent.ask` with `params` to `target`; a handled ask has printed its output.
std::pair<bool, int> maybe_run_opencode_ask(const std::filesystem::path& home, const nlohmann::ordered_json& params,
                                            const std::string& target);

/// The OpenCode slot of the client's ask runners, deciding on a registry the
/// client has already read: an exit code when it took the ask.
std::optional<int> opencode_ask_runner(const paths::AgentsHome& home, const state::Registry& registry,
                                       const nlohmann::ordered_json& params, const std::string& name);

}  // namespace jiv::opencode_ask
