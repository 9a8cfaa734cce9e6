#pragma once
// A Claude agent spawned on Claude's own supervisor: validate, take the agent's
// lock, refuse a registered name, run `claude --bg`, write the registry row,
// journal the outcome, check that the job recorded its prompt, and print one line
// of JSON stamped with the supervisor's receipt.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drivers/claude/ask_outcome.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/harness_flags.h"
#include "drivers/harness_daemon/harness_daemon.h"
#include "home/paths/paths.h"

namespace jiv::claude_ask {

/// The request values of a background spawn.
struct SpawnRequest {
  paths::AgentsHome agents_home = paths::AgentsHome::at(".");
  ClaudeHome claude_home;
  std::string name;
  std::string message;
  std::string from_name = "jiv";
  std::filesystem::path cwd;
  bool yolo = false;
  std::optional<std::uint64_t> timeout_secs;
  std::vector<std::pair<std::string, std::string>> overlay;
  std::optional<std::string> model, permission_mode, effort;
  HarnessFlags flags;
  bool show_cwd = false;  ///< the cwd is not the caller's current directory
};

/// How long the spawn waits for the job to record its prompt (tests shorten it).
inline constexpr std::chrono::milliseconds kSeedCheckWait = std::chrono::seconds(5);

/// The spawn of one agent: the JSON line, or the failure, as an outcome.
AskOutcome dispatch_claude_spawn(const SpawnRequest& req, std::chrono::milliseconds seed_wait = kSeedCheckWait);

/// Runs the launch, writes the row and journals; stdout is the short id and a newline.
/// `permission_mode` and `timeout_secs` are the effective ones.
AskOutcome create(const SpawnRequest& req, const std::optional<std::string>& permission_mode,
                  std::uint64_t timeout_secs);

/// None when the job's state.json records a prompt within `wait`, else why not.
std::optional<std::string> seed_unverified_reason(const std::filesystem::path& job_dir, std::chrono::milliseconds wait);

/// Adds the receipt's four members to a successful outcome's JSON line.
void stamp_daemon_receipt(AskOutcome& outcome, const harness_daemon::DaemonReceipt& receipt);

/// The whole background road of a spawn: preflight, spawn, receipt.
/// A created spawn whose daemon check then failed: the receipt and exit code stay,
/// the failure is added to standard error as a warning.
AskOutcome warn_after_create(AskOutcome out, const std::string& why);

AskOutcome run_claude_bg_spawn(const SpawnRequest& req);

}  // namespace jiv::claude_ask
