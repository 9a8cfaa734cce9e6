#include "backlog/maintenance_validity/sweep.h"

namespace jiv::backlog::validity {

SweepResult run_validity_sweep(const SweepInputs&, const Sources&) {
  SweepResult result;
  result.notes.emplace_back(kSweepNotBuilt);
  return result;
}

}  // namespace jiv::backlog::validity
