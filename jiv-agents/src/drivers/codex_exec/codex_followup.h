#pragma once
// The follow-up ask of a headless Codex agent: its recorded session resumed for
// one more turn with `codex exec resume`, on the working directory, log and model
// route it was launched with, under the agent's lock; the row marked live and
// the turn journaled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "drivers/claude/ask_outcome.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::state {
struct Registry;
struct RegistryEntry;
}  // namespace jiv::state

namespace jiv::codex_ask {

/// A row's harness: `harness` when present and not empty, else `legacy_provider`.
std::string row_codex_harness(const state::RegistryEntry& row);

/// True when the row the target names is a Codex app-server thread (asked through the app-server).
bool is_codex_thread_target(const state::Registry& registry, std::string_view target);

/// Offers an `agent.ask` to the headless Codex lane: (taken, exit status).
std::pair<bool, std::int32_t> maybe_run_codex_ask(const paths::AgentsHome& home, const nlohmann::ordered_json& params,
                                                  const std::string& target);

/// The Codex slot of the ask runners, deciding on a registry the caller has
/// already read: the exit status when the lane took the ask.
std::optional<int> codex_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                  const nlohmann::ordered_json& params, const std::string& target);

/// One follow-up turn for `name`; the outcome the verb prints and exits with.
claude_ask::AskOutcome dispatch_codex_ask(const paths::AgentsHome& home, const std::string& name,
                                          const std::string& message, const std::string& from_name, bool yolo,
                                          std::uint64_t timeout_secs);

}  // namespace jiv::codex_ask
