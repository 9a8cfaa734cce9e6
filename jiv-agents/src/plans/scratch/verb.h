#pragma once
// `jiv-agents scratch sweep|report`: recurring throw-away scripts of evals jobs,
// swept into backlog ideas or ranked in a read-only report.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "plans/scratch/sweep.h"

namespace jiv::scratch {

/// The verb with its words (the first is "scratch"); 0, or 2 after a refusal.
int run_cli(std::span<const std::string> args);

/// The ranked shapes of the journal's window, as text or JSON, ready to print.
std::string run_report(const std::filesystem::path& journal, std::uint64_t days, bool json, WallTime now);

/// The sweep's threshold and window in days.
struct EvalsSettings {
  std::uint64_t threshold = 3;
  std::uint64_t window_days = 28;
  bool operator==(const EvalsSettings&) const = default;
};

/// The `evals` block of the repository's `.jiv/config.toml`, else of the state
/// root's `config.toml`: only the first file that reads and parses counts, and a
/// value missing, mistyped or out of range keeps its default (3 and 28).
EvalsSettings evals_settings(const std::filesystem::path& repo_root);

/// The umbrella program run to its end with standard input closed.
JivRunner jiv_runner();

}  // namespace jiv::scratch
