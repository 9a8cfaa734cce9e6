#pragma once
// An agent's spawn gate counts the real machine: no variable moves its readings.
// What a test of a whole program can still fix are the gate's own inputs: the
// outside CPU instrument it runs when one is on PATH, and the memory floor and
// swap cap of the configuration.

#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::spawn_gate::testing {

/// Writes into `dir` a `jiv-footprint-cause` that answers `verdict` ("admit",
/// "hold") to every read; `dir` then goes first on PATH.
void footprint_answers(const std::filesystem::path& dir, std::string_view verdict);

/// Writes a configuration file that sets the gate's memory floor (GB) and swap cap
/// (percent); JIV_CONFIG then names it.
void memory_limits(const std::filesystem::path& file, double min_free_gb, double max_swap_pct);

/// The memory the machine has available now, in GB, as /proc/meminfo says.
std::optional<double> available_gb_now();

}  // namespace jiv::spawn_gate::testing
