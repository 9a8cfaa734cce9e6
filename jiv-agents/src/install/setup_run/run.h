#pragma once
// The body of `jiv config setup run`: the walk of the selected steps, their
// outcomes sorted into a report, the completion markers and the printed report.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::setup_run {

/// The outcome of one run. Every entry but the notes and the paths starts "{id}: ".
struct Report {
  std::vector<std::string> done;
  std::vector<std::string> skipped;
  std::vector<std::string> needs_human;
  std::vector<std::string> paths;  ///< one per successful write, in write order
  bool restart_needed = false;

  /// {"done", "skipped", "needs_human", "paths", "restart_needed"} in that order.
  nlohmann::ordered_json to_json() const;
};

/// The programs a run starts besides those on PATH (`gh`, `cargo`).
struct Programs {
  std::filesystem::path self;  ///< this program: the auto-wire verb and `config set`
  std::string agents;          ///< `jiv-agents`, for its `status` line
};

struct Opts;

/// Whether the run asks: never with --json or --yes, without a terminal on
/// standard input, or inside a Claude Code session.
bool interactive_run(const Opts& opts, bool stdin_terminal);

/// A prompt's answer: end of input and invalid text decline; Enter, "y" and
/// "yes" (any case, trimmed) accept; anything else declines.
bool accepts(const std::optional<std::string>& line);

/// Sorts the auto-wire verb's output lines into the report.
void read_wiring(std::string_view output, Report& report);

/// The band in `jiv-agents status` output: the digits after "budget max_live ";
/// nothing when absent, digitless or past 64 bits.
std::optional<long long> band_of(std::string_view status_text);

/// True when a PATH directory ends in the components `.cargo` / `bin`.
bool cargo_bin_on(std::string_view path_value);

/// Runs setup for the words after "config setup run"; the exit code (0, or 2 for
/// an option or selection error).
int run(const std::vector<std::string>& args, const Programs& programs);

}  // namespace jiv::setup_run
