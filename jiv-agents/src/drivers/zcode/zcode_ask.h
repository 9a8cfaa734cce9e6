#pragma once
// The zcode harness, driven only through headless turns: every turn is a fresh
// `zcode` process that creates or resumes a session by its id, prints stream-json
// lines and exits. A spawn registers the agent after its first turn; an ask
// resumes the row's session.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"
#include "drivers/zcode/zcode_turn.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::state {
struct Registry;
struct RegistryEntry;
}

namespace jiv::zcode_ask {

using AskOutcome = claude_ask::AskOutcome;

/// A turn's bound when none, or 0, is given: a headless turn is always bounded.
inline constexpr std::chrono::seconds kDefaultTurnTimeout{600};
/// The stdout a turn keeps for parsing: the last 2 MiB.
inline constexpr std::size_t kStdoutKeep = 2097152;
/// The stderr a turn keeps for its failure text.
inline constexpr std::size_t kStderrKeep = 2001;

/// A failed turn: its message and exit code.
struct TurnFailure {
  std::string message;
  std::int32_t code = 2;
};

/// The permission mode: the trimmed mode unless yolo is asked or it is blank, else "yolo".
std::string resolve_mode(const std::optional<std::string>& mode, bool yolo);

/// The command line of a turn, or the refusal of a passthrough argument that sets a flag the driver owns.
Result<std::vector<std::string>, std::string> build_argv(const std::optional<std::string>& resume,
                                                         const std::string& prompt,
                                                         const std::optional<std::string>& mode, bool yolo,
                                                         const std::vector<std::string>& passthrough);

/// <home>/agents/logs/<name>.jsonl.
std::filesystem::path derive_log_path(const std::filesystem::path& home, const std::string& name);

/// The watchdog's bound for a requested time-out: none and 0 both take the default.
std::chrono::nanoseconds turn_timeout(std::optional<std::chrono::nanoseconds> timeout);

/// Runs one turn; every stdout line is appended to the log.
Result<zcode::ZcodeTurn, TurnFailure> run_turn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                               const std::filesystem::path& cwd,
                                               std::optional<std::chrono::nanoseconds> timeout,
                                               const std::string& agent_name,
                                               const std::optional<std::string>& session_id);

/// The row a headless spawn writes once its first turn is done (status exited,
/// created now), for the session `sid` of agent `name`.
state::RegistryEntry spawned_row(const std::string& sid, const std::string& name, const std::string& cwd,
                                 const std::string& log_path);

/// The headless spawn: the first turn, then the agent's row (status exited).
AskOutcome dispatch_zcode_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt,
                               const std::string& from_name, const std::filesystem::path& cwd, bool yolo,
                               const std::optional<std::string>& mode,
                               std::optional<std::chrono::nanoseconds> timeout,
                               const std::vector<std::string>& passthrough, const std::optional<std::string>& node);

/// The ask route: (handled, exit code). A handled ask has printed its output.
std::pair<bool, std::int32_t> maybe_run_zcode_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                                  const std::string& target);

/// The ask router's zcode slot over a registry already read: the exit code of a handled ask, none when declined.
std::optional<int> zcode_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                  const json_text::Json& params, const std::string& name);

}  // namespace jiv::zcode_ask
