#pragma once
// The native harness program `jivane`: one child per turn, started without
// arguments, reading its launch spec on stdin and writing its session's
// transcript. A headless spawn creates the session and its registry row; an ask
// resumes it. Both hold the agent's lock for the whole turn.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json_text/json_text.h"
#include "drivers/claude/ask_outcome.h"
#include "drivers/jivane/launch_document.h"
#include "registry/row/registry_doc.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::jivane_harness {

using Outcome = claude_ask::AskOutcome;

/// How long a turn without a time-out of its own may run before its group is killed.
inline constexpr std::uint64_t kDefaultTurnCapSecs = 3600;
/// What a turn with a time-out gets beyond it, for the program to stop on its own first.
inline constexpr std::uint64_t kTurnCapGraceSecs = 120;
/// How long a turn waits for another command's hold on the same agent.
inline constexpr std::chrono::milliseconds kTurnLockWait{30000};

/// JIV_JIVANE_BIN when set and not empty, else "jivane" beside the running
/// executable when that is a regular file, else the bare name (looked up on PATH).
std::filesystem::path resolve_jivane_bin();

/// Called with the started program's pid; false has its group killed at once.
using OnStarted = std::function<bool(int pid)>;

/// Starts the program in `cwd`, writes the spec to its stdin, and waits for it
/// (bounded by the spec's time-out plus a grace, else the default cap) while
/// reading both outputs. A start failure is a refusal outcome with code 2.
Outcome run_turn(const std::filesystem::path& cwd, const jivane_transcript::LaunchSpec& spec,
                 const OnStarted& on_started);

/// How long a turn may run: the spec's time-out plus the grace, else the default cap.
std::uint64_t turn_cap_secs(const jivane_transcript::LaunchSpec& spec);

/// As `run_turn`, with the cap given.
Outcome run_turn_capped(const std::filesystem::path& cwd, const jivane_transcript::LaunchSpec& spec,
                        const OnStarted& on_started, std::uint64_t cap_secs);

/// Marks the agent's row after a turn: `exited`, no pid, `last_message_at` now, and
/// a missing `model_name` from the transcript's first "model_response". Failures are ignored.
void mark_row(const paths::AgentsHome& home, const std::string& name, const std::filesystem::path& transcript);

/// The headless spawn: a new session, its row, one turn.
Outcome dispatch_once(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                      const std::string& from_name, const std::filesystem::path& cwd,
                      const std::optional<std::string>& model, std::optional<std::uint64_t> timeout_secs,
                      const json_text::Json& params);

/// The row an ask for `target` reaches: the first whose name, or whose full
/// harness, related or predecessor session id, is the target.
const state::RegistryEntry* ask_target_row(const state::Registry& registry, const std::string& target);

/// The ask route: (handled, exit code). A handled ask has printed its output.
std::pair<bool, std::int32_t> maybe_run_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                            const std::string& target);

/// The ask router's jivane slot, deciding on a registry the router has already
/// read: the exit code of a handled ask, none when declined.
std::optional<int> jivane_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                   const json_text::Json& params, const std::string& name);

}  // namespace jiv::jivane_harness
