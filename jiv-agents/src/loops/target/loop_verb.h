#pragma once
// The `loop` verb: `run` parses and validates its options and walks the target
// driver's unit through the driver library.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result/result.h"

namespace jiv::loop_target {

struct LoopRunOptions {
  std::string driver;
  std::optional<std::string> scope;
  std::filesystem::path cwd;
  double budget_usd = 25;
  std::uint64_t max_turns = 15;
  std::optional<std::uint64_t> max_iterations;
  std::string dispatcher = "claude-code";
  std::optional<std::string> cli, model, prompt_file;
  std::filesystem::path driver_lib_dir;
  bool wake = false;
  std::optional<std::string> wake_reason, wake_detail, wake_address, wake_holder;
  bool wake_successor = false;
};

/// Set by the walk's SIGINT handler; read by its cancel probe.
extern std::atomic<bool> SIGINT_RECEIVED;

/// The exit code of `jiv-agents loop …`; an error value is printed as
/// "jiv-agents loop: {error}" with exit 2.
int run_loop_verb(std::span<const std::string> args);
Result<int, std::string> run_loop_verb_inner(std::span<const std::string> args);

/// The walk of a validated `run`.
Result<int, std::string> run_walk(const LoopRunOptions& o);

/// The canonical path when it exists, else an absolute path as it is, else joined
/// to the current directory.
std::filesystem::path absolute_path(const std::filesystem::path& p);

}  // namespace jiv::loop_target
