#include "merge/probes/dispatch_hold.h"

namespace jiv::gate_probes {

HoldVerdict dispatch_hold(const std::filesystem::path&, const authorized_merge::PrFacts&) {
  return {HoldVerdict::Kind::unreadable,
          "dispatch-hold probe not built into this jiv-agents yet; refusing to assume unheld"};
}

}  // namespace jiv::gate_probes
