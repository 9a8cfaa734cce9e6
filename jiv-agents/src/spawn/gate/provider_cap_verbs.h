#pragma once
// The bounded run of the jiv program whose standard output a capacity reader parses.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::provider_cap_verbs {

/// Runs jiv with `args` (in `cwd` when given) until `timeout`; its standard output
/// when it exited 0 with non-empty UTF-8 output, else nothing. The child runs in
/// its own process group and the whole group is killed at the deadline, so a
/// grandchild that holds the output open cannot keep the caller waiting.
std::optional<std::string> run_jiv_output(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          std::chrono::nanoseconds timeout);

}  // namespace jiv::provider_cap_verbs
