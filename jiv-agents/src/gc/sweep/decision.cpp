#include "gc/sweep/decision.h"

namespace jiv::gc {

std::optional<KeepReason> gc_decide(const GcRow& row, std::uint64_t) {
  return KeepReason{keep::Active{row.quiet_age_s.value_or(0)}};
}

}  // namespace jiv::gc
