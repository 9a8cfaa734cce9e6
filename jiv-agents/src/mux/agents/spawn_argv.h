#pragma once
// The command lines the mux server starts agents with: its own program's
// `agents spawn` for a composer launch, a node dispatch and a plan dispatch, and
// the check that keeps a composer's free-form extra flags off the flags the
// composer's own fields set.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::mux_agents::dispatch_launch {

/// Extra flags a launch may carry at most.
inline constexpr std::size_t kMaxExtraFlags = 64;
/// Characters one extra flag may hold at most.
inline constexpr std::size_t kMaxExtraFlagChars = 1024;

/// `program agents spawn ...` for a composer launch, ending `--prompt-file -`
/// (the message goes to the child's standard input).
std::vector<std::string> launch_spawn_argv(const std::string& program, const proto::AgentLaunchRequest& request,
                                           std::string_view mux_session);

/// `program agents spawn --node N --no-wait [--account A]`.
std::vector<std::string> dispatch_spawn_argv(const std::string& program, const std::string& node,
                                             const std::optional<std::string>& account);

/// The node dispatch followed by the planner agent and its blueprint prompt.
std::vector<std::string> plan_spawn_argv(const std::string& program, const std::string& node,
                                         const std::optional<std::string>& account);

/// The whole list's check: the count first, then each element.
Result<void, std::string> validate_extra_flags(const std::vector<std::string>& flags);

/// One element's check, as the list's check runs it.
Result<void, std::string> validate_extra_flag(std::string_view flag);

}  // namespace jiv::mux_agents::dispatch_launch
