#pragma once
// The registry as the gate counts it: the answer of state::load_registry, read
// without a write connection while the store is ready.

#include <filesystem>

#include "base/result/result.h"
#include "registry/state/registry_doc.h"

namespace jiv::spawn_gate {

/// The decoded registry, as `state::load_registry(registry)` gives it, with the
/// same notices. While the store is ready (both tables present, the legacy file
/// imported and no legacy file written again beside it) the document is read
/// through a read-only connection, which leaves the store's files as it finds
/// them; anything short of that takes load_registry's own road, with its set-up
/// and its errors.
Result<state::Registry, state::StateError> read_registry(const std::filesystem::path& registry);

}  // namespace jiv::spawn_gate
