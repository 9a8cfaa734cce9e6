#pragma once
// One headless Codex turn as a child process: `codex exec --json` (a new thread)
// or `codex exec resume <id> --json` (a recorded one). The runner owns the child
// in its own process group, copies all it writes into the agent's output file,
// reads the JSON Lines event stream, enforces the time-out, forwards Ctrl-C and
// turns the outcome into a run or an error with the exit code of the verb.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jiv::codex_route {
struct CodexRoute;
}

namespace jiv::codex_ask {

/// A run that produced a usable result.
struct CodexRun {
  std::string reply;
  std::optional<std::string> session_id;
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;  ///< -1 when a signal ended the child
};

/// What one line of the child's standard output means.
struct CodexEvent {
  struct ThreadStarted {
    std::string thread_id;
  };
  struct AgentMessage {
    std::string text;
  };
  struct ItemError {
    std::string message;
  };
  struct TurnCompleted {};
  struct Other {
    std::optional<std::string> type;  ///< none: no string "type"
  };
  std::variant<ThreadStarted, AgentMessage, ItemError, TurnCompleted, Other> v;
};

/// Why a run failed; each kind carries the exit code of the verb.
struct CodexAskError {
  struct NotFound {};
  struct NoSessionId {
    std::vector<std::string> types;
  };
  struct TeeOpen {
    std::string text;
  };
  struct TimedOut {
    double seconds = 0;
  };
  struct Exited {
    std::int32_t code = 0;
    std::string detail;
  };
  struct KilledDuringReap {
    std::int32_t code = 0;
  };
  struct OsError {
    std::string text;
  };
  struct Interrupted {};
  /// The turn ended with an error item and no agent message: a failure, never a reply.
  struct ErrorOnly {
    std::int32_t code = 0;
    std::string text;
  };
  std::variant<NotFound, NoSessionId, TeeOpen, TimedOut, Exited, KilledDuringReap, OsError, Interrupted, ErrorOnly> v;

  std::string message() const;
  std::int32_t exit_code() const;
};

/// The meaning of one output line, or none.
std::optional<CodexEvent> parse_jsonl_line(std::string_view line);

/// Runs `argv` (a leading "codex" is the configured Codex program) to its end.
std::variant<CodexRun, CodexAskError> run_codex(const std::vector<std::string>& argv,
                                                const std::filesystem::path& output_path,
                                                std::optional<std::chrono::nanoseconds> timeout, bool expect_session,
                                                const std::optional<std::filesystem::path>& work_dir,
                                                const std::optional<std::string>& self_name,
                                                const std::optional<std::string>& session,
                                                const std::vector<std::pair<std::string, std::string>>& extra_env);

/// The first turn of a new thread in `work_dir`.
std::variant<CodexRun, CodexAskError> codex_create(
    const std::filesystem::path& work_dir, const std::string& message, const std::string& from_name, bool yolo,
    const std::filesystem::path& output_path, std::optional<std::chrono::nanoseconds> timeout,
    const std::optional<std::string>& self_name, const std::optional<std::string>& model,
    const std::optional<std::string>& effort, const std::optional<std::string>& add_dir,
    const std::vector<std::string>& harness_args);

/// One more turn of the recorded thread `session_id`, run in `work_dir`.
std::variant<CodexRun, CodexAskError> codex_resume(const std::string& session_id, const std::filesystem::path& work_dir,
                                                   const std::string& message, const std::string& from_name, bool yolo,
                                                   const std::filesystem::path& output_path,
                                                   std::optional<std::chrono::nanoseconds> timeout,
                                                   const std::optional<std::string>& effort,
                                                   const std::optional<std::string>& self_name,
                                                   const codex_route::CodexRoute* route);

}  // namespace jiv::codex_ask
