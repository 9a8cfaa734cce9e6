#pragma once
// Children that outlive the command starting them: a session of their own
// (setsid), stdin from the null device, stdout and stderr where the caller says.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::opencode_serve::internal {

/// Starts argv[0] (looked up on PATH) with the inherited environment changed by
/// `env` (nullopt removes) in `cwd`; `out_fd`/`err_fd` of -1 keep the caller's
/// streams. The errno of a failed start.
Result<pid_t, int> spawn_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                                  const std::map<std::string, std::optional<std::string>>& env, int out_fd, int err_fd);

}  // namespace jiv::opencode_serve::internal
