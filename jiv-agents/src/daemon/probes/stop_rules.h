#pragma once
// Which rows a removal must stop before it may drop them.

#include "registry/row/registry_entry.h"

namespace jiv::gc_native {

/// True for a background Claude session: harness "claude" (exactly), no mux pane,
/// and a substrate that is absent or neither "headless" nor "pane".
bool stop_precedes_removal(const state::RegistryEntry& row);

}  // namespace jiv::gc_native
