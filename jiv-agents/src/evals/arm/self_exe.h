#pragma once
// The running program's own path, for a verb that starts itself again.

#include <string>

namespace jiv::evals_arm {

/// The path of the running executable as text (/proc/self/exe resolved; the
/// link itself when it cannot be resolved, which still starts this program).
std::string self_exe();

}  // namespace jiv::evals_arm
