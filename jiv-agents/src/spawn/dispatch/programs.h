#pragma once
// Programs found beside this executable or on PATH, and a bounded run of one.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::programs {

/// A program of that name beside this executable, else on PATH; none when neither has it.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace jiv::programs

namespace jiv::programs {

/// A bounded child run's answer: its output on a zero exit, else one failure text.
struct RunOutput {
  std::string out;
  std::string err;
};

/// Runs argv (program first) in `cwd` for at most `limit_secs`; "{program}: {error}" when it cannot start,
/// "exit {code}: {first 500 characters of trimmed stderr, else stdout}" on a non-zero exit.
Result<RunOutput, std::string> run_with_timeout_full(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& cwd, uint64_t limit_secs,
                                                     const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace jiv::programs
