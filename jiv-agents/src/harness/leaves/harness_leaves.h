#pragma once
// The read-only answers about the packaged harness contract: a harness's capability
// leaves and the target family question (reached through `status`), the harness
// roster and a harness's native verbs listing.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "harness/capabilities/harness_capabilities.h"
#include "install/plugin_install/harness_arms.h"

namespace jiv::capability_leaves {

/// Where the answers read from; the defaults are the packaged contract, the loop
/// install probe and the loop readiness check. Tests hand in fixtures.
struct Sources {
  std::function<Result<harness_capabilities::HarnessContract, harness_capabilities::ContractError>()> contract;
  std::function<plugin_install::LoopInstall(const std::string&, const std::optional<std::filesystem::path>&)>
      install_probe;
  std::function<std::optional<std::string>(std::string_view, std::string_view)> pre_launch;
  static Sources standard();
};

/// `map_version`, `harness`, then the row's own keys in order; or the error line.
Result<json_text::Json, std::string> capabilities_json(std::string_view harness, const Sources& sources);
Result<json_text::Json, std::string> capabilities_json(std::string_view harness);

/// The arguments that do not begin with "-", in order; the empty one is kept.
std::vector<std::string> positional_arguments(std::span<const std::string> args);

/// `status --capabilities`: the leaf object of the one harness named; 0 or 2.
int run_capabilities(std::span<const std::string> args, const Sources& sources, std::ostream& out,
                     std::ostream& err);
int run_capabilities(std::span<const std::string> args);

/// `status --target-family`: "family"/"other", or with a harness the answer object
/// naming why that harness would not run a looping dispatch; 0 or 2.
int run_target_family(std::span<const std::string> args, const Sources& sources, std::ostream& out,
                      std::ostream& err);
int run_target_family(std::span<const std::string> args);

}  // namespace jiv::capability_leaves

namespace jiv::harness_verbs {

/// The usage line of `verbs` (without its line feed).
extern const std::string_view kUsage;

/// One object per native verb of the row, in list order: verb, risk, use_when, guarded.
json_text::Json verb_entries(const harness_capabilities::HarnessCapabilities& row);

/// Reads one environment variable of the caller's session.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// `verbs`: a harness's native verbs with their risk class; 0 or 2.
int run_verbs(std::span<const std::string> args, const EnvLookup& env,
              const std::function<Result<harness_capabilities::HarnessContract,
                                         harness_capabilities::ContractError>()>& contract,
              std::ostream& out, std::ostream& err);
int run_verbs(std::span<const std::string> args);

}  // namespace jiv::harness_verbs

namespace jiv::harness_roster {

/// The roster object's one line, without its line feed.
std::string roster_line();

/// `harness-roster`: takes no arguments; 0 or 2.
int run_harness_roster(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_harness_roster(std::span<const std::string> args);

}  // namespace jiv::harness_roster
