#pragma once
// The refusal every verb or mode prints while the subsystem it needs is missing.

#include <string>

namespace jiv::entry {

/// Prints "jiv-agents: {verb}: not built into this jiv-agents yet (it needs
/// {missing})" on standard error; returns the exit code 1.
int refuse_pending(const std::string& verb, const char* missing);

}  // namespace jiv::entry
