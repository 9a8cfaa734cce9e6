#pragma once
// A dispatch command in the form its harness takes: the neutral slash form's
// leading verb rewritten for the harness's command surface (slash commands,
// Codex skill invocations, namespaces), the built-in target command, the verbs
// the plugin ships, and the check that a registered verb's skill is installed.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::harness_capabilities {
struct HarnessContract;
struct HarnessCapabilities;
}  // namespace jiv::harness_capabilities

namespace jiv::backlog::dispatch_resolve {

/// The harness's row of the contract, or the unknown-harness message.
Result<const harness_capabilities::HarnessCapabilities*, std::string> contract_caps(
    const harness_capabilities::HarnessContract& contract, const std::string& harness);
/// Why a harness with a refused command surface takes no dispatched work.
std::string refused_reason(const std::string& harness);
/// The command with its leading verb in the harness's form, or why it cannot be.
Result<std::string, std::string> normalize_command_with(const harness_capabilities::HarnessContract& contract,
                                                        std::string_view command, const std::string& harness);
/// The built-in target command for the harness ("/target [--no-merge ]{id}" normalised).
Result<std::string, std::string> dispatch_command(const harness_capabilities::HarnessContract& contract,
                                                  const std::string& harness, bool merge_permitted);
/// The verb names the plugin roots ship as skills and commands.
std::set<std::string> jivane_verbs();
/// Why a registered verb's skill cannot run here, or none.
std::optional<std::string> skill_presence_refusal(const std::string& skill);

}  // namespace jiv::backlog::dispatch_resolve
