#pragma once
// The stop-hook decision engine as the stop hook reaches it: the argument
// grammar, the writer of loop events and the in-process decision entry.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::loopcheck {

namespace fire_history {
/// Appends {ts, type, source "hook", data} to `project`, and to `global` as well
/// when the two differ component by component; failures go to standard error.
void emit_to_both(const std::filesystem::path& project, const std::filesystem::path& global, std::string_view type,
                  const nlohmann::ordered_json& data);
}  // namespace fire_history

namespace args {
/// The parsed words of a `loop-check` run.
struct LoopCheckArgs {
  std::string driver;                ///< "target" or "lead"
  std::filesystem::path state;       ///< the manifest
  std::filesystem::path transcript;  ///< the session's transcript
  std::filesystem::path cwd;         ///< the session's root
  bool hook_input_stdin = false;     ///< the hook payload is handed over, not read here
};

/// A refusal of the words, one line.
struct ArgsError {
  std::string text;
  std::string message() const { return text; }
};

/// Parses the words, the first being "loop-check".
Result<LoopCheckArgs, ArgsError> parse_args(const std::vector<std::string>& words);
}  // namespace args

/// Runs the stop decision for `parsed` and the hook payload; returns the exit
/// status and what the `loop-check` verb would print.
std::pair<int, std::string> decide_with_payload(const args::LoopCheckArgs& parsed, std::string_view payload);

/// The machine-wide journal: `GLOBAL_EVENTS_PATH` when set, else `events.jsonl`
/// beside the agents home.
std::filesystem::path default_global_events_path();

namespace settings {
/// The value of the manifest's `key: value` line (trimmed, quotes dropped); none
/// when absent, empty or null.
std::optional<std::string> scan_manifest_field(std::string_view manifest, std::string_view key);
}  // namespace settings

}  // namespace jiv::loopcheck
