#include "merge/authorized_merge/authorized_merge.h"

namespace jiv::authorized_merge {

Outcome run_observed(const Probes&, Effect, const Request&) {
  // Without the gates nothing can be shown safe to merge: fail closed.
  return Outcome::unknown("merge authority is not built into this jiv-agents yet; nothing was merged or armed");
}

}  // namespace jiv::authorized_merge
