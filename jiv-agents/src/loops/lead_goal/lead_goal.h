#pragma once
// A Codex lead's native goal. Each action runs on a thread of its own with its
// own connection to the app-server, joined before the call returns, so callers
// on any thread (or inside another event loop) can use it. Every answer Codex
// gives is checked before it is trusted; a success is a JSON receipt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_goal.h"

namespace jiv::lead_termination {
struct LeadManifest;
}

namespace jiv::lead_goal {

using Json = nlohmann::ordered_json;
using codex_thread::GoalStatus;
using codex_thread::GoalUsage;
using codex_thread::NativeGoal;

/// One action on a thread's goal: the three lead actions (scope trimmed, owner
/// "lead:" + scope) and a raw provider command as `loop command` gives it.
struct Ensure {
  std::string scope, continuation_owner;
};
struct Pause {
  std::string scope, continuation_owner;
};
struct Resume {
  std::string scope, continuation_owner;
};
struct Provider {
  std::string method, text, scope;
};
using GoalAction = std::variant<Ensure, Pause, Resume, Provider>;

/// Makes the thread carry the active lead goal of `scope`.
Result<Json, std::string> ensure(std::string_view session_id, std::string_view scope,
                                 const std::filesystem::path& cwd);
/// What `ensure` answers for a thread holding `goal` when its checks refuse that
/// goal before any write (a foreign objective, a status past Paused); none
/// when `ensure` would keep or set it.
std::optional<std::string> ensure_refusal(const std::optional<NativeGoal>& goal, std::string_view scope);
/// Pauses the goal of the Codex lead the manifest describes.
Result<Json, std::string> pause_codex_lead_goal(const lead_termination::LeadManifest& manifest,
                                                const std::filesystem::path& cwd);
/// Reactivates the paused goal of the Codex lead the manifest describes.
Result<Json, std::string> resume(const lead_termination::LeadManifest& manifest, const std::filesystem::path& cwd);
/// Attaches to `session_id` and performs `action`, on a thread of its own.
Result<Json, std::string> run_action(std::string_view session_id, const std::filesystem::path& cwd,
                                     GoalAction action);
/// The thread's goal (none: it has none), all of it within 500 ms; the daemon is
/// never started and the thread never resumed.
Result<std::optional<NativeGoal>, std::string> read_codex_goal_for_stop(std::string_view session_id);

struct Identity {
  std::string session_id, scope, continuation_owner;
};
/// A Codex lead's session, trimmed scope and owner.
Result<Identity, std::string> manifest_identity(const lead_termination::LeadManifest& manifest);
/// "lead:" + scope for the scope's lead objective, "target:" + session id for a
/// goal without a scope, or the refusal.
Result<std::string, std::string> continuation_owner_for_goal(std::string_view objective, std::string_view scope,
                                                             std::string_view session_id);
struct GoalSetContract {
  std::string objective, continuation_owner;
};
/// The objective and owner a "/goal …" command line asks for.
Result<GoalSetContract, std::string> goal_set_contract(std::string_view text, std::string_view scope,
                                                       std::string_view session_id);
Result<void, std::string> verify_goal(const NativeGoal& goal, std::string_view expected_objective,
                                      std::string_view scope, GoalStatus expected, std::string_view label);
Result<void, std::string> verify_usage_preserved(const GoalUsage& before, const GoalUsage& after,
                                                 std::string_view label);
Result<Json, std::string> goal_receipt(std::string_view thread_id, std::string_view scope,
                                       std::string_view continuation_owner, const NativeGoal& goal);
Result<Json, std::string> pause_lead_goal_receipt(std::string_view thread_id, std::string_view scope,
                                                  std::string_view continuation_owner, std::string_view objective,
                                                  const NativeGoal& goal);
Result<Json, std::string> provider_goal_get_receipt(std::string_view thread_id, std::string_view scope,
                                                    const NativeGoal& goal);

}  // namespace jiv::lead_goal
