/*
 * Passes host identity through from the claim store and keeps one mutex-guarded warning list for
 * the process.
 */
#include "mux/rows/host.h"

#include "claims/store/probes.h"

namespace jiv::agents_view {

std::string machine_id() { return claims::machine_id(); }

std::string hostname() { return claims::hostname(); }

// Initialisation of the static is thread-safe, so racing first callers share one list.
WarningList& warnings_slot() {
  static WarningList* list = new WarningList();  // never destroyed: threads may warn during exit
  return *list;
}

void warn(std::string line) {
  auto& w = warnings_slot();
  std::lock_guard<std::mutex> g(w.lock);
  w.lines.push_back(std::move(line));
}

}  // namespace jiv::agents_view
