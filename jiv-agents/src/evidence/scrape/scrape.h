#pragma once
// Which `jiv` and `jiv-py` programs child commands run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::scrape {

/// JIV_BIN when set, else `jiv` beside the running program when it exists, else "jiv".
std::string jiv_bin();

/// `jiv-py` beside the running program when it exists, else "jiv-py" (found on PATH).
std::string jiv_py();

}  // namespace jiv::scrape

namespace jiv::org_board::budget {

/// The front end's command prefix: JIV_PY when set and not empty, else `scrape::jiv_py`.
std::vector<std::string> jiv_py_cmd();

/// A bounded child run's answer: its output on a zero exit, else one failure text.
struct RunOutput {
  std::string out;
  std::string err;
};

/// Runs argv (program first) in `cwd` for at most `limit_secs`, stdin closed. Failures:
/// "{program}: {error}" when it cannot start; "exit {code}: {first 500 characters of
/// trimmed stderr, else stdout}" on a non-zero exit (-1 for a signal death);
/// "{first six words} ...: killed at its {limit:.1}s slice of the board budget; the
/// source did not fail" when the budget ran out.
Result<RunOutput, std::string> run_with_timeout_full(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& cwd, uint64_t limit_secs,
                                                     const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace jiv::org_board::budget
