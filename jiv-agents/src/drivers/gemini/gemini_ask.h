#pragma once
// One headless Gemini turn: `gemini -p` with the prompt on the command line, one
// JSON answer on stdout, stderr copied into the agent's run log, bounded by a
// watchdog and the operator's Ctrl-C passed on to the child's group.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::gemini_ask {

/// A successful turn.
struct GeminiReply {
  std::string response;
  std::optional<std::string> session_id;
  std::uint64_t elapsed_ms = 0;
};

/// Why a turn failed; `message()` is what it prints.
struct GeminiAskError {
  struct NotFound {};
  struct UnparsableOutput {
    std::string preview;  ///< the first 200 characters of stdout
  };
  struct TeeOpen {
    std::string text;
  };
  struct Timeout {
    double secs = 0;
  };
  struct Exit {
    std::int32_t code = 0;
  };
  struct OsError {
    std::string text;
  };
  struct Interrupted {};
  struct ConfinementUnavailable {
    std::string text;
  };
  std::variant<NotFound, UnparsableOutput, TeeOpen, Timeout, Exit, OsError, Interrupted, ConfinementUnavailable> v;

  std::string message() const;
};

/// A turn's time limit; none runs without one.
using Timeout = std::optional<std::chrono::nanoseconds>;

/// Bytes of stderr a turn copies into the run log before its truncation note.
inline constexpr std::size_t kStderrTeeCap = 262144;
/// How long the container engine's `info` may take before the probe answers no.
inline constexpr std::uint64_t kEngineInfoTimeoutSecs = 20;

/// The refusal when no confinement is available and the configuration does not say "warn".
std::string confinement_refusal();

/// The flags that confine a turn (or "--yolo"), or the refusal text; "warn" prints the
/// refusal as a warning and runs unconfined.
Result<std::vector<std::string>, std::string> sandbox_flag_with_policy(bool yolo, bool warn);

/// Whether a confinement is available: sandbox-exec on PATH, or the engine GEMINI_SANDBOX
/// names (docker or podman) on PATH and answering `info` with status 0 within `info_timeout_secs`.
bool gemini_sandbox_available(std::uint64_t info_timeout_secs = kEngineInfoTimeoutSecs);

/// Whether PATH holds a regular file `name` (links followed, execute bit not checked).
bool gemini_on_path(std::string_view name);

/// The command line of a new session.
std::vector<std::string> build_argv_create_with_sandbox(const std::string& prompt,
                                                        const std::optional<std::string>& model,
                                                        const std::vector<std::string>& flags);

/// The command line of a continued session.
std::vector<std::string> build_argv_resume_with_sandbox(const std::string& session_id, const std::string& prompt,
                                                        const std::vector<std::string>& flags);

/// Reads the answer: (session id, response), or `UnparsableOutput`.
Result<std::pair<std::optional<std::string>, std::string>, GeminiAskError> parse_response(std::string_view text);

/// Runs one turn of the given command line.
Result<GeminiReply, GeminiAskError> run_gemini(const std::vector<std::string>& argv,
                                               const std::filesystem::path& run_log, Timeout timeout,
                                               bool expect_session, const std::filesystem::path& cwd,
                                               const std::string& agent_name,
                                               const std::optional<std::string>& session_id);

/// A new session's first turn.
Result<GeminiReply, GeminiAskError> gemini_create(const std::filesystem::path& cwd, const std::string& message,
                                                  const std::string& from_name, bool yolo,
                                                  const std::filesystem::path& run_log, Timeout timeout,
                                                  const std::string& agent_name,
                                                  const std::optional<std::string>& model);

/// One more turn of an existing session.
Result<GeminiReply, GeminiAskError> gemini_resume(const std::string& session_id, const std::filesystem::path& cwd,
                                                  const std::string& message, const std::string& from_name, bool yolo,
                                                  const std::filesystem::path& run_log, Timeout timeout,
                                                  const std::string& agent_name);

}  // namespace jiv::gemini_ask
