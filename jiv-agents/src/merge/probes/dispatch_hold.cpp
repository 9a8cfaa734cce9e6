#include "merge/probes/dispatch_hold.h"

#include <cstdio>

#include "merge/holds/disarm.h"

namespace jiv::gate_probes {

GateVerdict hold_outcome(std::uint64_t pr, const backlog_ready::HoldVerdictReceipt& receipt,
                         const std::optional<std::filesystem::path>& cwd) {
  // An invalid block is still a hold: never read as its absence, and never a
  // reason to touch the PR.
  if (!receipt.is_active) return GateVerdict::unknown(receipt.receipt + ": " + receipt.hold_note + "; refusing to assume unheld");
  const std::string result = merge_hold::disarm_automerge(pr, cwd);
  std::fprintf(stderr, "hold: auto-merge disarm for PR %llu: %s\n", static_cast<unsigned long long>(pr), result.c_str());
  return GateVerdict::block(receipt.receipt + ": " + receipt.reason + "; set_by=" + receipt.set_by +
                            "; release_when=" + receipt.release_when + "; review_on=" + receipt.review_on);
}

HoldVerdict dispatch_hold(const std::filesystem::path&, const authorized_merge::PrFacts&) {
  return {HoldVerdict::Kind::unreadable,
          "dispatch-hold probe not built into this jiv-agents yet; refusing to assume unheld"};
}

}  // namespace jiv::gate_probes
