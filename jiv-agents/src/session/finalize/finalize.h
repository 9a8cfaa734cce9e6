#pragma once
// The terminal side effects of a target session, run when its stop decision
// ends it for good.

#include <string>
#include <vector>

namespace jiv::finalize {

/// Runs finalize with the words "--state", path, "--transcript", path, "--cwd",
/// root, "--reason", termination reason; 0 when every side effect was written.
int run_finalize(const std::vector<std::string>& words);

}  // namespace jiv::finalize
