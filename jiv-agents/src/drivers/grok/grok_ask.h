#pragma once
// The one-shot headless Grok run of a spawn. Its command line comes from the
// harness capability contract (the grok row's headless form and keeper bypass
// flag), so while the contract declares no headless form every run that passes
// the input checks is refused with the contract's own reason. No row is written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::grok_ask {

using AskOutcome = claude_ask::AskOutcome;

inline constexpr std::chrono::seconds kDefaultTurnTimeout{600};
inline constexpr const char* kDefaultModel = "grok-4.6";
inline constexpr const char* kDefaultEffort = "high";

/// What a one-shot spawn asks for.
struct OnceRequest {
  std::string name;
  std::string prompt;
  std::string from_name = "jiv";
  std::filesystem::path cwd;
  std::optional<std::string> model, effort, permission_mode;
  bool yolo = false;
  std::optional<std::chrono::nanoseconds> timeout;  ///< none or 0: the default
  std::vector<std::string> passthrough;
};

/// The refusal of a passthrough argument that sets what the driver owns; none when all pass.
std::optional<std::string> refused_passthrough(const std::vector<std::string>& args);

/// "always-approve", "permission-mode={mode}" or "default".
std::string posture_label(bool yolo, const std::optional<std::string>& permission_mode);

/// The command line of a run for session `session_id`, or the refusal (its exit code is 2).
Result<std::vector<std::string>, std::string> build_argv(const OnceRequest& req, const std::string& session_id);

/// The one-shot spawn.
AskOutcome dispatch_grok_once(const paths::AgentsHome& home, const OnceRequest& req);

}  // namespace jiv::grok_ask
