#pragma once
// One non-interactive Claude Code turn: `claude -p` once with the prompt in the
// agent's working directory, waited for under a time-out, its output and status
// handed back. It registers nothing, writes no file and journals nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "drivers/claude/harness_flags.h"

namespace jiv::claude_ask {

/// What a headless turn leaves: the child's output (lossy UTF-8) or this operation's failure text, and the code.
struct HeadlessOutcome {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;
};

/// The inputs of one turn.
struct HeadlessTurn {
  std::string name;
  std::string prompt;  ///< empty means "hello"
  std::string from_name;
  std::filesystem::path cwd;
  std::optional<std::uint64_t> timeout_secs;  ///< none: the default cap
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;  ///< "yolo" skips permissions; any other is passed on
  std::optional<std::string> effort;
  HarnessFlags flags;
};

/// How long a turn without a time-out of its own may run before its group is killed.
inline constexpr std::uint64_t kDefaultHeadlessTimeoutSecs = 3600;

/// The largest prompt carried in the argument list; a longer one goes through stdin.
/// The Linux cap on one argument sets it below the 200 KiB a platform without that cap could take.
std::size_t headless_inline_prompt_limit();

/// The `claude -p` argument list of a turn, the program first, before the QoS wrap.
std::vector<std::string> headless_argv(const HeadlessTurn& turn);

/// Runs the turn and folds every failure into the outcome.
HeadlessOutcome dispatch_claude_headless(const HeadlessTurn& turn);

}  // namespace jiv::claude_ask
