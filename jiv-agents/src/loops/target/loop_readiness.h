#pragma once
// Whether a harness session can carry an autonomous loop: four legs (the Codex
// plugin on this machine, the harness's loop lifecycle, a Stop fire seen after
// the session's newest context snapshot, and Codex's native goal actions) and
// the continuation owner. Nothing here fails: every problem is a leg's state.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jiv::loop_readiness {

enum class LegState { Ready, Blocked, Unreadable };

struct Leg {
  LegState state = LegState::Ready;
  std::optional<std::string> reason;
};

struct EffectiveLoopReadiness {
  std::string continuation_owner;
  Leg machine, lifecycle, stop, provider_goal;

  bool ready() const;
  /// The owner's refusal, else the first leg that is not ready, else none.
  std::optional<std::string> first_refusal() const;
  /// {"ready", "legs", "continuation_owner", "refusal"}.
  nlohmann::ordered_json to_json() const;
};

/// {"state": …, "reason": … or null}.
nlohmann::ordered_json leg_json(const Leg& leg);

/// "lead:" + scope, else "target:" + name, both trimmed; else empty.
std::string continuation_owner(std::string_view scope, std::string_view name);

Leg machine_leg(std::string_view harness);
Leg lifecycle_leg(std::string_view harness, std::string_view command, const std::filesystem::path& cwd);
Leg provider_goal_leg(std::string_view harness);
/// The Stop leg read from the journal of `cwd`.
Leg stop_leg_from_events(std::string_view session_id, std::string_view harness, const std::filesystem::path& cwd);

EffectiveLoopReadiness pre_launch_snapshot(std::string_view harness, std::string_view command, std::string_view owner);
std::optional<std::string> pre_launch_refusal(std::string_view harness, std::string_view command);

/// The `loop readiness` subcommand: 0 when ready, else 1.
int run(std::span<const std::string> args);

}  // namespace jiv::loop_readiness
