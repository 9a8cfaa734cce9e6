#pragma once
// Dispatch resolution: which harness, substrate, route and exact command one
// node's dispatch gets, with the environment that carries the merge posture and
// the brief, decided from the harness contract and the verb's configuration.
// Every decision is recorded in order as a provenance note.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backlog/dispatch/dispatch_cfg.h"
#include "base/result/result.h"

namespace jiv::harness_capabilities {
struct HarnessContract;
struct HarnessCapabilities;
}  // namespace jiv::harness_capabilities

namespace jiv::backlog::dispatch_resolve {

/// The verb a node's lifecycle calls for, with the note that explains it.
struct VerbDerivation {
  std::optional<std::string> verb;
  std::string note;
};

/// What the caller knows of one dispatch.
struct DispatchInput {
  std::string trigger;  ///< "autonomous" or "attended"; empty is autonomous
  std::optional<VerbDerivation> verb_derivation;
  std::optional<std::string> harness, substrate, node_id, command, verb, brief, merge_posture;
};

/// How the dispatch goes.
struct DispatchResolution {
  std::string harness, substrate, route, command;
  std::optional<std::string> derived_verb;
  std::map<std::string, std::string> env;
  std::vector<std::string> provenance;
};

/// The largest brief handed over in the environment, in bytes.
inline constexpr std::size_t kBriefBudget = 8192;

/// Resolves against the contract embedded in the program.
Result<DispatchResolution, std::string> resolve_dispatch(const DispatchInput& input, const DispatchCfg& cfg);
/// Resolves against `contract`; the one refusal message on failure.
Result<DispatchResolution, std::string> resolve_dispatch_with(const harness_capabilities::HarnessContract& contract,
                                                              const DispatchInput& input, const DispatchCfg& cfg);
/// The row's `spawn` feature state, "unmeasured" without one.
std::string spawn_state(const harness_capabilities::HarnessCapabilities& row);
/// "thread" when the harness can seat a thread, else "headless".
std::string substrate_default(const harness_capabilities::HarnessContract& contract, const std::string& harness);

}  // namespace jiv::backlog::dispatch_resolve
