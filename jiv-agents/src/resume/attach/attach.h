#pragma once
// The `attach` verb: joins the operator's terminal to a live agent session. The
// ways in are tried in a fixed order (the mux thread portal, the Claude arm's
// re-entry plan, the declared interactive_attach form of a thread row, the pi
// session) and what none of them takes ends in a refusal read from the row's
// `features.attach` state, naming why and what to do.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::claude_ask {
struct ClaudeHome;
}
namespace jiv::reentry {
struct ReentryPlan;
}

namespace jiv::attach {

/// An arm's answer: nothing when it does not take the row, else the exit code.
using Handled = std::optional<int>;

/// The refusal that ends an attach no arm took.
struct AttachRefusal {
  std::string reason;  ///< the journaled reason ("attach-lane-no-server", "features-attach-{state}")
  int code = 13;
  std::string message;
};

/// How a child the verb waited for ended: its exit code (1 after a signal), or why it
/// never started (`missing` when the program does not exist).
struct ChildEnd {
  std::optional<int> code;
  bool missing = false;
  std::string error;
};

/// A captured run of the thread portal: none when it could not be started.
struct PortalRun {
  int status = 0;  ///< exit status, 1 after a death by signal
  std::string out, err;
};

/// What the verb leans on; `production()` is the running system.
struct AttachSeams {
  /// `jiv mux thread <name>`, standard input from the null device, output captured.
  std::function<std::optional<PortalRun>(const std::string& name)> portal;
  /// Runs words (program first) with this process's streams, in `cwd` when given, with
  /// `env` set over the inherited environment, and waits.
  std::function<ChildEnd(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env)>
      run;
  /// Replaces the process with the words in `cwd`: returns only with the error text.
  std::function<std::string(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd)>
      exec;
  /// Whether standard input is a terminal.
  std::function<bool()> stdin_is_tty;
  /// The re-entry plan of a Claude attach (registry path, name) or the planner's refusal.
  std::function<Result<reentry::ReentryPlan, std::string>(const std::filesystem::path& registry,
                                                          const std::string& name)>
      plan;
  /// The pointer at an exited background Claude session, or nothing.
  std::function<std::optional<std::string>(const json_text::Json& row, const std::string& name)> pointer;
  /// The state of a claim key and its record when one exists.
  std::function<std::pair<claims::ClaimState, std::optional<claims::ClaimRecord>>(const std::string& key)> claim;
  /// Makes sure a Claude supervisor runs for the plan's environment.
  std::function<void(const reentry::ReentryPlan& plan)> guard_birth;
  static AttachSeams production();
};

/// The verb with its words (after "attach") and the agents home; the exit code.
int run_attach(std::span<const std::string> words, const paths::AgentsHome& home);
/// The same over the given seams.
int run_attach_with(std::span<const std::string> words, const paths::AgentsHome& home, const AttachSeams& seams);

/// The declared interactive_attach form of an interactive thread row: not handled,
/// or the exit code (a successful exec does not return).
Handled attach_via_declared_form(const std::string& harness, const json_text::Json& row, const std::string& name,
                                 const std::filesystem::path& events, const AttachSeams& seams);

/// The refusal for a harness no arm took, read from the packaged contract.
AttachRefusal attach_table_refusal(const std::string& harness, const std::string& name);

/// The pi arm: the pair (cwd, session id) attached only when sound, unambiguous and
/// not being created; not handled for a row without a session id.
Handled attach_pi_session(const json_text::Json& row, const std::string& name, const std::filesystem::path& events,
                          const AttachSeams& seams);

}  // namespace jiv::attach
