#pragma once
// A row's harness session changed under it: the new session either continues
// the row (succession) or runs beside the old one on a row of its own (branch).
// Works on a registry held inside an update transaction; reads and writes nothing else.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::daemon {

/// What a discovered session change is.
enum class TransitionKind { none, succession, branch };

/// Applies the change from the current session of the row named `old_name` to
/// `new_session`. Success covers "nothing to do"; the registry changes only on success.
Result<void, std::string> apply_session_transition(state::Registry& registry, const std::string& old_name,
                                                   const std::string& new_session, TransitionKind kind,
                                                   const std::string& branch_name);

/// What a late bind did: whether the row changed, and the transition it applied.
struct LateBind {
  bool changed = false;
  std::optional<std::string> transition;  ///< "succession" or "branch", only with a prior session
};

/// The late bind of one Codex row as its own registry transaction: a first session
/// id for a row that still has none (the predecessor verdict unknown), or, while the
/// row still holds `prior`, a succession onto `found` when the predecessor is gone
/// (`predecessor_gone` true) or a branch row named `branch` when it still runs.
Result<LateBind, state::StateError> late_bind_codex_sessions_with_transition(
    const std::filesystem::path& registry, const std::string& name, const std::optional<std::string>& prior,
    std::optional<bool> predecessor_gone, const std::string& found, const std::string& branch);

}  // namespace jiv::daemon
