#pragma once
// A Codex thread's native goal: the request texts, the reply reader with its
// refusals, typed get and set on a thread connection, the stop hook's bounded
// read on a connection of its own, and the lead objective rules.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_thread.h"

namespace jiv::codex_thread {

enum class GoalStatus { Active, Paused, Blocked, UsageLimited, BudgetLimited, Completed };

/// "Active" … "Completed".
std::string_view goal_status_name(GoalStatus s);
/// The written form: "active", "paused", "blocked", "usageLimited", "budgetLimited", "complete".
std::string_view goal_status_wire(GoalStatus s);
/// Reads the wire forms and their aliases, exactly and case-sensitively.
std::optional<GoalStatus> goal_status_from_wire(std::string_view s);

struct GoalUsage {
  std::optional<std::int64_t> token_budget;
  std::int64_t tokens_used = 0;
  std::int64_t time_used_seconds = 0;

  /// {"token_budget": …, "tokens_used": …, "time_used_seconds": …}
  Json receipt_value() const;
};

struct NativeGoal {
  GoalUsage usage;
  std::string thread_id;
  std::string objective;
  GoalStatus status = GoalStatus::Active;
};

std::string thread_goal_get_request_json(std::uint64_t id, std::string_view thread_id);
std::string thread_goal_set_request_json(std::uint64_t id, std::string_view thread_id, std::string_view objective,
                                         std::string_view status);

/// No goal, the goal, or the refusal message.
Result<std::optional<NativeGoal>, std::string> parse_goal_value(const Json& reply);

Result<std::optional<NativeGoal>, ThreadDriverError> goal_get_typed(CodexThread& t);
/// Sets an active or paused objective; anything else sends nothing.
Result<NativeGoal, ThreadDriverError> goal_set_typed(CodexThread& t, std::string_view objective, GoalStatus status);

/// The goal of `thread_id` read on a new connection to the control socket, all of
/// it within `limit`.
Result<std::optional<NativeGoal>, ThreadDriverError> read_goal_for_stop(std::string_view thread_id,
                                                                        std::chrono::milliseconds limit);

/// "$jiv:lead " and the trimmed scope.
std::string lead_objective(std::string_view scope);
bool is_lead_objective(std::string_view objective, std::string_view scope);
/// Accepts no goal or an active or paused lead goal of the scope; else the refusal.
Result<void, std::string> ensure_lead_goal(const std::optional<NativeGoal>& goal, std::string_view scope,
                                           std::string_view continuation_owner);

}  // namespace jiv::codex_thread
