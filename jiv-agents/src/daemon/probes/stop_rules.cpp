#include "daemon/probes/stop_rules.h"

#include "daemon/context/registry_access.h"

namespace jiv::gc_native {

bool stop_precedes_removal(const state::RegistryEntry& row) {
  if (daemon::effective_harness(row) != "claude") return false;
  // A pane worker is ended through its pane.
  if (row.mux) return false;
  if (!row.substrate) return true;
  return *row.substrate != "headless" && *row.substrate != "pane";
}

}  // namespace jiv::gc_native
