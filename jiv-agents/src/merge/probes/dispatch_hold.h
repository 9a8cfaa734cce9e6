#pragma once
// Whether a dispatch hold blocks a pull request: held with a reason, clear, or
// unreadable. A hold that cannot be decided is never read as clear.

#include <filesystem>
#include <string>

#include "backlog/ready/dispatch_hold.h"
#include "merge/authorized_merge/pr_facts.h"
#include "merge/probes/probe_run.h"

namespace jiv::gate_probes {

/// One hold verdict.
struct HoldVerdict {
  enum class Kind { held, clear, unreadable };
  Kind kind = Kind::unreadable;
  std::string reason;  ///< held: why (possibly empty); unreadable: what failed
  bool operator==(const HoldVerdict&) const = default;
};

/// The verdict of the first hold found on a node the PR delivers: an invalid
/// hold is unknown ("refusing to assume unheld"); a valid one blocks with its
/// texts and disarms the PR's auto-merge, printing one line of the disarm's
/// result on stderr, on every call that finds it.
GateVerdict hold_outcome(std::uint64_t pr, const backlog_ready::HoldVerdictReceipt& receipt,
                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

/// The dispatch-hold probe; not built yet, so always unreadable.
HoldVerdict dispatch_hold(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts);

}  // namespace jiv::gate_probes
