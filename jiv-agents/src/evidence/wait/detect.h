#pragma once
// `detect explain <agent>`: for a person, which rung of the effective-state
// ladder decides the agent's state right now, and why the rungs above it do not.

#include <span>
#include <string>

namespace jiv::scrape::detect {

/// The `detect` verb over the arguments after its word: exit 0 explained, 1 no
/// registry or no such agent, 2 usage.
int run_detect(std::span<const std::string> args);

}  // namespace jiv::scrape::detect
