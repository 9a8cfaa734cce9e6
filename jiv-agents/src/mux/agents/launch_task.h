#pragma once
// One composer launch run to its end off the Core: the work directory asked of
// `jiv-agents launch-workdir` for a worktree launch, then `jiv agents spawn` with
// the message on its standard input, all on one 75-second budget, and what
// happened turned into the launch's final state. A spawn that gave no answer is
// looked for in the registry; only a row no other launch took, of the launch's
// directory, harness and node and born since it began, counts as its agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "mux/agents/child_run.h"
#include "mux/agents/launch_desk.h"
#include "mux/agents/launch_outcome.h"
#include "mux/records/launch.h"
#include "mux/records/records.h"

namespace jiv::mux_agents::agent_launch {

/// The launch budget the spawn must end within, counted from the task's start.
inline constexpr std::chrono::seconds kLaunchBudget{75};
/// The work-directory step's own limit, outside the budget's count of its deadline.
inline constexpr std::chrono::seconds kWorkdirLimit{150};

/// What a launch task runs with; tests stand in children, clocks and the registry.
struct LaunchEnv {
  std::string jiv_bin;     ///< the program `agents spawn` runs with
  std::string agents_bin;  ///< the program `launch-workdir` runs with
  std::string session;     ///< the mux session's name
  /// Runs one child with input on its standard input; none when it gave no answer.
  std::function<std::optional<dispatch_launch::CapturedRun>(dispatch_launch::Clock::duration timeout,
                                                            dispatch_launch::Clock::time_point deadline,
                                                            const std::vector<std::string>& argv,
                                                            std::string_view input)>
      run = dispatch_launch::run_jiv_captured_with_stdin_full;
  std::function<dispatch_launch::Clock::time_point()> mono_now = dispatch_launch::Clock::now;
  /// Whole seconds since the epoch, 0 before it.
  std::function<uint64_t()> epoch_now;
  /// The registry document's text.
  std::function<Result<std::string, std::string>()> registry_text;
  /// The agents event journal.
  dispatch_launch::AppendEvent append;
  /// Names settled as launched, shared with every other launch task; none shares nothing.
  std::shared_ptr<LaunchedNames> launched;
};

/// The payload `launch-workdir` reads: recorded_cwd, node (the request's, else
/// "composer-{epoch}"), harness and branch (null when absent).
std::string launch_workdir_payload(const proto::AgentLaunchRequest& request, uint64_t epoch);

/// The work directory a `launch-workdir` run answered, or the refusal text behind "worktree: ".
Result<std::string, std::string> read_launch_workdir(const std::optional<dispatch_launch::CapturedRun>& run);

/// What the follow-up registry read after a spawn without an answer decides.
proto::LaunchState registry_birth_since(const Result<std::string, std::string>& registry,
                                        const proto::AgentLaunchRequest& request, std::string_view cwd,
                                        uint64_t birth_mark, uint64_t now, LaunchedNames* launched);

/// Runs the launch to its final state (never "starting").
proto::LaunchState run_launch(proto::AgentLaunchRequest request, const LaunchEnv& env);

/// The `composer_launch_forced` envelope of a forced launch.
nlohmann::ordered_json forced_launch_event(const proto::AgentLaunchRequest& request, std::string_view ts);

}  // namespace jiv::mux_agents::agent_launch
