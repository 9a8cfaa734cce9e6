#pragma once
// What the spawn and the ask of a background Claude agent share.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::claude_ask::internal {

/// How long a spawn or an ask waits for the agent's lock.
inline constexpr auto kAgentLockWait = std::chrono::seconds(30);

/// The registry read through the store and decoded; the error text otherwise.
Result<state::Registry, std::string> read_registry(const std::filesystem::path& registry);

}  // namespace jiv::claude_ask::internal
