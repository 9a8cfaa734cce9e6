#pragma once
// The request side of the Gemini lane: a one-shot headless spawn that registers
// the agent for the length of its first turn, an ask that resumes the agent's
// session in the directory it was created in, and the ask route for Gemini rows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"
#include "drivers/claude/ask_outcome.h"
#include "drivers/gemini/gemini_ask.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::state {
struct Registry;
}

namespace jiv::gemini_ask {

using AskOutcome = claude_ask::AskOutcome;

/// A turn's time limit when the caller gives none.
inline constexpr std::chrono::seconds kDefaultTurnTimeout{600};
/// How long a spawn or an ask waits for another command's hold on the same agent.
inline constexpr std::chrono::milliseconds kTurnLockWait{30000};

/// The event stage and the exit code of a failed turn.
std::pair<std::string, std::int32_t> stage_and_code(const GeminiAskError& e);

/// The one-shot spawn: one new-session turn, its row written and torn down again.
AskOutcome dispatch_gemini_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt,
                                const std::string& from_name, const std::filesystem::path& cwd, bool yolo,
                                Timeout timeout, const std::optional<std::string>& model);

/// One more message to a registered Gemini agent, resumed in its row's `cwd`.
AskOutcome dispatch_gemini_ask(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                               const std::string& from_name, const std::filesystem::path& cwd, bool yolo,
                               Timeout timeout);

/// The ask route: (handled, exit code). A handled ask has printed its output.
std::pair<bool, std::int32_t> maybe_run_gemini_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                                   const std::string& target);

/// The ask router's Gemini slot, deciding on a registry the router has already
/// read: the exit code of a handled ask, none when declined.
std::optional<int> gemini_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                   const json_text::Json& params, const std::string& name);

}  // namespace jiv::gemini_ask
