#pragma once
// `jiv-agents lead-history`: a team scope's check-in history from the journals
// named on the command line, as text lines or as the scan report's JSON.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::lead_history {

/// Runs the history form of the verb over `args` (the words after the verb):
/// 0 after printing, 1 when the scan fails, 2 for a usage error or no scope.
int run_lead_history(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace jiv::lead_history
