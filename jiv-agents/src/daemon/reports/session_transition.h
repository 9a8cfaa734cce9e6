#pragma once
// A row's harness session changed under it: the new session either continues
// the row (succession) or runs beside the old one on a row of its own (branch).
// Works on a registry held inside an update transaction; reads and writes nothing else.

#include <string>

#include "base/result/result.h"
#include "registry/state/registry_doc.h"

namespace jiv::daemon {

/// What a discovered session change is.
enum class TransitionKind { none, succession, branch };

/// Applies the change from the current session of the row named `old_name` to
/// `new_session`. Success covers "nothing to do"; the registry changes only on success.
Result<void, std::string> apply_session_transition(state::Registry& registry, const std::string& old_name,
                                                   const std::string& new_session, TransitionKind kind,
                                                   const std::string& branch_name);

}  // namespace jiv::daemon
