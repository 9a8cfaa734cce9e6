#pragma once
// Who continues a stopping session: an active goal proven consistent with the
// manifest owns the continuation and the stop is left to it; a goal that cannot
// be trusted refuses the stop. And the `stop_decision` event of every outcome.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/codex/codex_goal.h"
#include "hooks/stop/fire.h"

namespace jiv::goal_arbitration {

/// A goal as arbitration sees it.
struct GoalTruth {
  std::string objective;
  std::string status;              ///< only "active" counts
  std::string continuation_owner;  ///< "lead:<scope>" or "target:<node>"
  bool operator==(const GoalTruth&) const = default;
};

/// `GoalTruth { objective: "...", status: "...", continuation_owner: "..." }`.
std::string render(const GoalTruth& t);

/// The outcome of arbitration.
struct ContinuationVerdict {
  enum class Kind { no_goal, delegated, refused };
  Kind kind = Kind::no_goal;
  std::string message;  ///< why, for `refused`

  static ContinuationVerdict no_goal() { return {}; }
  static ContinuationVerdict delegated() { return {Kind::delegated, {}}; }
  static ContinuationVerdict refused(std::string m) { return {Kind::refused, std::move(m)}; }
};

/// What reading a Codex thread's provider goal gave: an error text, no goal, or the goal.
struct CodexGoalReading {
  std::optional<std::string> error;
  std::optional<codex_thread::NativeGoal> goal;
};

/// The provider-goal reading the Codex path uses; replaced in tests.
struct CodexGoalSource {
  std::function<CodexGoalReading(const std::string& session_id)> read;
};

/// The source this build reads from.
CodexGoalSource default_codex_goal_source();

/// The goal part of a stop payload: `goal`, `native_goal`, `provider_goal`, or
/// the payload itself when it carries goal keys; none otherwise.
std::optional<nlohmann::ordered_json> goal_payload(const nlohmann::ordered_json& payload);

/// The owner the manifest assigns to the session.
std::optional<std::string> expected_continuation_owner(std::string_view driver, std::string_view manifest_text);

/// Checks one goal truth against the manifest.
ContinuationVerdict arbitrate_goal_truth(std::string_view driver, std::string_view manifest_text,
                                         const std::optional<GoalTruth>& truth);

/// Arbitration for native goals (the payload's, and the manifest's verified lines).
ContinuationVerdict arbitrate_continuation(std::string_view driver, const stop::Fire& fire,
                                           std::string_view manifest_text);

/// Arbitration for a Codex session through its provider goal.
ContinuationVerdict arbitrate_codex_continuation(std::string_view driver, const stop::Fire& fire,
                                                 std::string_view manifest_text, const CodexGoalSource& source);

/// As `arbitrate_codex_continuation` for one reading already made.
ContinuationVerdict arbitrate_codex_continuation_from_reading(std::string_view driver, const stop::Fire& fire,
                                                              std::string_view manifest_text,
                                                              const CodexGoalReading& reading);

/// Journals one `stop_decision` event to the project and the global journal.
void emit_stop_decision(const std::filesystem::path& hook_dir, const stop::Fire& fire,
                        const std::optional<std::filesystem::path>& manifest, std::string_view driver,
                        std::string_view continuation_owner, std::string_view decision, std::string_view klass,
                        std::string_view manifest_text);

/// The `stop_decision` data as journaled.
nlohmann::ordered_json stop_decision_data(const stop::Fire& fire, const std::optional<std::filesystem::path>& manifest,
                                          std::string_view driver, std::string_view continuation_owner,
                                          std::string_view decision, std::string_view klass,
                                          std::string_view manifest_text);

}  // namespace jiv::goal_arbitration
