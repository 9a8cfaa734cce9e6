#pragma once
// The stop hook: run when a harness ends an agent's turn, it finds the manifest
// that governs the session, runs the decision engine in process and answers in
// the harness's form, holding autonomous sessions at work.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hooks/stop/fire.h"
#include "hooks/stop/goal_arbitration.h"
#include "loopcheck/engine/loopcheck.h"

namespace jiv::stop {

/// One fire of the event rules as the stop hook acts on it.
struct RuleFire {
  std::string action;   ///< "block", "nudge" or a notice-only action
  std::string message;  ///< what the agent is told on a block or nudge
  struct Notice {
    std::string first, second;
    std::optional<std::string> pointer;
  };
  std::optional<Notice> notice;  ///< an operator notice, when the rule sends one
};

/// The services the stop hook calls; tests replace them.
struct Services {
  std::function<std::pair<int, std::string>(const loopcheck::args::LoopCheckArgs&, std::string_view)> decide;
  std::function<int(const std::vector<std::string>&)> finalize;
  goal_arbitration::CodexGoalSource codex_goal;
  std::function<std::vector<RuleFire>(const std::filesystem::path& hook_dir, std::string_view payload)> rules;
  std::function<void(const RuleFire::Notice&)> notify;
};

/// The services of this build.
Services default_services();

/// The `stop` verb: reads standard input and answers; returns the exit code.
int run();

/// The stop hook over a payload already read (none: standard input was unreadable).
int run_input(const Services& services, const std::optional<std::string>& input);

/// True when the manifest names this session as its resident.
bool resident_matches(const std::filesystem::path& manifest, std::string_view session_key);

/// A manifest found in another worktree: the session's root and the manifest.
struct Resolved {
  std::string driver;              ///< "target" or "lead"
  std::filesystem::path root;      ///< the session's working directory for the engine and finalize
  std::filesystem::path manifest;  ///< the manifest path
};

/// The target manifest, in any git worktree of the repository holding `dir`,
/// whose identity matches one of the candidates.
std::optional<Resolved> resolve_across_worktrees(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& candidates);

/// Finds the manifest governing the session, or none (a visitor).
std::optional<Resolved> resolve_manifest(const std::filesystem::path& hook_dir, const Fire& fire);

/// The checker-unavailable fallback; returns the exit code.
int unavailable_block(const std::filesystem::path& hook_dir, const Fire& fire, std::string_view driver,
                      std::string_view reason);

/// Turns the engine's verdict into the harness's answer; returns the exit code.
int translate(const Services& services, const std::filesystem::path& hook_dir, std::string_view output,
              const Resolved& resolved, const Fire& fire, std::string_view manifest_text);

}  // namespace jiv::stop
