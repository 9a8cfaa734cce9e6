#pragma once
// The `recover` verb: brings a stopped Claude session back in the caller's
// terminal. The re-entry planner says how the session re-enters; the harness
// program and the directory are checked, the session's resume claim is taken
// so no second writer opens the transcript, and then either the respawn path
// runs or this process becomes the harness's resume command.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result/result.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::reentry {
struct ReentryPlan;
}

namespace jiv::client_verbs::recover {

/// The verb's words, parsed.
struct RecoverArgs {
  std::string name;
  std::optional<std::string> session;
  bool print_command = false;
};

/// The arguments, or the usage exit code (2) after its line on stderr.
std::variant<RecoverArgs, int> parse_recover_args(std::span<const std::string> words);

/// What the verb leans on; `production()` is the running system.
struct RecoverSeams {
  /// The re-entry plan (registry path, name, session) or the planner's refusal.
  std::function<Result<reentry::ReentryPlan, std::string>(
      const std::filesystem::path& registry, const std::string& name, const std::optional<std::string>& session)>
      plan;
  /// The respawn path (plan, name, agents home): its exit status.
  std::function<int(const reentry::ReentryPlan& plan, const std::string& name,
                    const std::filesystem::path& agents_home)>
      respawn;
  static RecoverSeams production();
};

/// The verb with the words after it: the exit status, or no return when the exec succeeds.
int run_recover(std::span<const std::string> words, const paths::AgentsHome& home);
/// The same over the given seams.
int run_recover_with(std::span<const std::string> words, const paths::AgentsHome& home, const RecoverSeams& seams);

}  // namespace jiv::client_verbs::recover
