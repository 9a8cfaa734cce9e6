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

/// The umbrella program run to its end with standard input closed.
JivRunner jiv_runner();

}  // namespace jiv::scratch
