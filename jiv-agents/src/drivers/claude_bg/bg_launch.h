#pragma once
// One background Claude Code job: `claude --bg` hands a new session to Claude's
// supervisor and prints a line naming the job by its short id; the launch reads
// that line under a time-out. It writes no registry row and journals nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"
#include "drivers/claude/harness_flags.h"

namespace jiv::claude_ask {

/// The largest seed a platform without a per-argument cap would carry in the argument
/// list; above it the seed goes through standard input.
inline constexpr std::size_t kBgPlatformSeedLimit = 204800;

/// The largest seed carried in the argument list here: Linux caps one argument, so
/// a seed above that cap goes through standard input as well.
std::size_t bg_inline_seed_limit();

/// What the output scanner saw: the short id (when a short-id line came) and every
/// line read up to and including it.
struct ShortIdScan {
  std::optional<std::string> short_id;
  std::string output;
};

/// A started background job.
struct CreateResult {
  std::uint64_t elapsed_ms = 0;  ///< from just before the start until the short id was read
  std::string short_id;
  std::string output;
};

/// The inputs of one launch.
struct BgLaunch {
  std::string name;
  std::string message;  ///< the spawn message; the seed is rendered from it
  std::filesystem::path cwd;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::vector<std::pair<std::string, std::string>> overlay;  ///< environment pairs for the child
  std::optional<std::string> model, permission_mode, effort;
  HarnessFlags flags;
};

/// claude --bg --name <name> [--permission-mode m] [--effort e] <flags> [--model m] [-- <seed>].
std::vector<std::string> build_argv(const std::string& name, const std::string& seed, bool long_seed,
                                    const std::optional<std::string>& model,
                                    const std::optional<std::string>& permission_mode,
                                    const std::optional<std::string>& effort, const HarnessFlags& flags);

/// Reads lines from `fd` (through an 8192-byte buffer) until a short-id line, the end,
/// a read error or a line that is not UTF-8; closes `fd`.
ShortIdScan scan_stdout_for_short_id(int fd);

/// Runs `claude --bg` and waits for its short id (ShortIdParse or BgExited on failure).
Result<CreateResult, AskError> bg_create(const BgLaunch& launch);

}  // namespace jiv::claude_ask
