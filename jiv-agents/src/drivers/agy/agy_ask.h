#pragma once
// One-shot agy turns. agy prints plain text and hands back no session id a later
// ask could resume, so an agy agent lives only for one headless turn: the spawn
// runs it and prints its answer, and an ask to an agy agent is refused with the
// way to go. The working directory is marked trusted in agy's own file first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::state {
struct Registry;
}

namespace jiv::agy_ask {

using AskOutcome = claude_ask::AskOutcome;

/// A turn's time limit when the caller gives none, or gives 0: a headless turn is always bounded.
inline constexpr std::chrono::seconds kDefaultTurnTimeout{600};
/// Bytes of stderr kept for the failure phrases; whole lines, the crossing line included.
inline constexpr std::size_t kStderrCaptureCap = 262144;

/// Why a turn failed; `message()` is what it prints.
struct AgyAskError {
  struct NotFound {};
  struct EmptyOutput {
    std::string preview;  ///< the first 200 characters of stdout, untrimmed
  };
  struct Quota {};
  struct Auth {};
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
  std::variant<NotFound, EmptyOutput, Quota, Auth, Timeout, Exit, OsError, Interrupted> v;

  std::string message() const;
  /// The exit code of a spawn that failed this way.
  std::int32_t exit_code() const;
};

/// What a one-shot spawn asks for.
struct OnceRequest {
  std::string name;
  std::string message;
  std::string from_name = "jiv";
  std::filesystem::path cwd;
  std::optional<std::string> model, effort, add_dir;
  std::optional<std::uint64_t> timeout_secs;  ///< none or 0: the default
  std::vector<std::string> harness_args;
};

/// The watchdog's bound for a requested time-out: none and 0 both take the default.
std::chrono::nanoseconds turn_timeout(std::optional<std::uint64_t> secs);

/// "[from: {from}]\n\n{message}".
std::string inject_from_name(std::string_view message, std::string_view from_name);

/// The print-mode command line of one turn.
std::vector<std::string> build_argv_once_with_effort(const std::string& prompt, const std::filesystem::path& cwd,
                                                     const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort,
                                                     const std::optional<std::string>& add_dir,
                                                     const std::vector<std::string>& harness_args);

/// The failure a non-zero exit names, read from the phrases on stderr.
AgyAskError classify_failure(std::string_view captured_stderr, std::int32_t exit_code);

/// Adds `cwd` to $HOME/.gemini/trustedFolders.json unless already decided or
/// covered by a trusted parent; trouble is told on stderr and never stops a run.
void ensure_agy_folder_trusted(const std::filesystem::path& cwd);

/// Runs one turn; the answer (trimmed) or why it failed.
Result<std::string, AgyAskError> agy_create_with_effort(const OnceRequest& req, const std::filesystem::path& run_log,
                                                        std::chrono::nanoseconds timeout);

/// The one-shot spawn: checks, one turn, and an event when it failed. No row is left behind.
AskOutcome dispatch_agy_once_with_effort(const paths::AgentsHome& home, const OnceRequest& req);

/// The ask route: (handled, exit code). A handled ask has printed its output.
std::pair<bool, std::int32_t> maybe_run_agy_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                                const std::string& target);

/// The ask router's agy slot over a registry already read: the exit code of a
/// handled (refused) ask, none when declined.
std::optional<int> agy_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                const json_text::Json& params, const std::string& name);

}  // namespace jiv::agy_ask
