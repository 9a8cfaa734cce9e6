#pragma once
// The programs beside jiv and the forwards to them: `jiv-agents` run as a child
// with a fixed word prefix, the worker's paths lane, and the forward that
// replaces this process with the Python front end.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jiv::front::door {

/// `jiv-agents`: JIV_AGENTS_BIN, else beside jiv, else on PATH.
std::string jiv_agents_bin();

/// Runs `jiv-agents` with `prefix` then `tail` and waits: its exit code; 1 when it
/// cannot start ("{label}: could not run jiv-agents: {error}") or dies by a signal.
int jiv_agents_exec(const std::string& label, const std::vector<std::string>& prefix,
                    std::span<const std::string> tail);

/// The status a wait left: the exit code, or 1 for a signal death.
int exit_status(int wait_status);

namespace paths_route {

/// The tail from the paths verb on, for "paths" V … and "config" "paths" V ….
std::optional<std::vector<std::string>> classify(std::span<const std::string> args);

/// Runs the worker's paths lane with the tail; 3 when the worker is missing or cannot start.
int run(std::span<const std::string> tail);

}  // namespace paths_route

/// Replaces this process with the Python front end given `args` (the bootstrap's
/// forward); with none located, what this jiv serves itself (a spawn through the
/// seam, the gate verbs, help, version, the jiv-agents verbs) runs ahead of any
/// provisioning. Returns only when the replacement did not happen.
int forward(std::span<const std::string> args);

}  // namespace jiv::front::door
