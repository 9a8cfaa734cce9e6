#pragma once
// Outside programs a reader asks (gh, git, the jiv-py front end) run as one
// child under a slice of a wall-clock budget. A run cut short by its budget is
// told apart from a program that failed: the board reports the first as
// truncated, not as a failing source.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "board/budget/source_read.h"

namespace jiv::org_board::budget {

/// The front end's command prefix: `scrape::jiv_py`, made valid UTF-8. Callers append the verb words.
std::vector<std::string> jiv_py_cmd();

/// A run that exited 0: every byte of both streams.
struct RunOutput {
  std::string out;
  std::string err;
};

/// Every other run. Messages:
/// "{program}: {error}" when it cannot start or be followed;
/// "exit {code}: {first 500 characters of trimmed stderr, else stdout}" on a non-zero
/// exit (-1 for a signal death);
/// "{first six words}[ ...]: killed at its {budget:.1}s slice of the board budget;
/// the source did not fail" when the budget ran out (`timed_out`).
struct RunFailure {
  bool timed_out = false;
  std::string message;
};

/// Changes over the inherited environment (nullopt removes), for the callers whose
/// parsing needs the program's untranslated texts.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// Runs argv (program first, looked up in PATH without a slash) in `cwd` with
/// stdin from the null device, in a process group of its own that is killed
/// whole when `budget` runs out. The wait for the output pipes after the child
/// exits is bounded by the same budget, so a descendant that escaped the group
/// and holds a pipe cannot hold the caller past it.
Result<RunOutput, RunFailure> run_with_timeout_full(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& cwd,
                                                    std::chrono::nanoseconds budget, const EnvChanges& env = {});

/// `run_with_timeout_full`'s standard output alone.
Result<std::string, RunFailure> run_with_timeout(const std::vector<std::string>& argv,
                                                 const std::filesystem::path& cwd, std::chrono::nanoseconds budget);

/// Standard output as one JSON document: nothing at all is null; anything that is
/// not exactly one document (blanks alone included) is "unparseable output: {why}";
/// a failed run is its message, `truncated` when the budget cut it.
SourceRead run_json(std::vector<std::string> argv, const std::filesystem::path& cwd,
                    std::chrono::nanoseconds budget);

}  // namespace jiv::org_board::budget
