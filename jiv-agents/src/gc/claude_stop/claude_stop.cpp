#include "gc/claude_stop/claude_stop.h"

#include "registry/row/registry_entry.h"

namespace jiv::gc_claude_stop {

bool stop_claude_confirmed(const state::RegistryEntry&) { return false; }

}  // namespace jiv::gc_claude_stop
