#pragma once
// The fleet capacity fold. Its least form: the report it yields holds no
// folded reading yet, so the fleet page can be published and served while the
// fold itself is still to come.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jiv::fleet_load {

/// What the fold reads.
struct Inputs {
  std::filesystem::path state_root;
  std::filesystem::path agents_home;
  std::filesystem::path claude_projects;
  std::filesystem::path bus_log;
  std::chrono::system_clock::time_point now;
  std::uint32_t window_days = 30;
  std::uint64_t transcript_budget = 536870912;
};

/// The fleet capacity report.
struct FleetReport {
  std::uint64_t readings = 0;          ///< machine readings folded
  std::uint64_t transcripts_read = 0;  ///< transcripts read within the budget
  std::uint64_t pending = 0;           ///< sessions still to be read
  /// The report as the page embeds it: a compact JSON object.
  std::string to_json() const;
};

/// Folds the inputs into a report; a report in every case. Nothing is folded
/// yet: every count is 0.
FleetReport analyze(const Inputs& inputs);

/// `intel --fleet`: takes the intel verb's whole argument list and returns the
/// exit code. Its least form refuses, since the fold above folds nothing yet.
int run_fleet_cli(const std::vector<std::string>& args);

}  // namespace jiv::fleet_load
