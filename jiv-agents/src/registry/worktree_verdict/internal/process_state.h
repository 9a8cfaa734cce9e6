#pragma once
// The worktree verdict's process-wide state.

#include <optional>

#include "registry/row/registry_doc.h"

namespace jiv::worktree_verdict::internal {

/// This thread's registry, read on its first session lookup and never again:
/// unset until then, then the registry or none when it could not be read.
/// A sweep judging many trees reads the registry once.
std::optional<std::optional<state::Registry>>& thread_registry();

}  // namespace jiv::worktree_verdict::internal
