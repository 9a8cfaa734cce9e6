#pragma once
// Whether a dispatch hold blocks a pull request: held with a reason, clear, or
// unknown. A hold that cannot be decided is never read as clear, and a valid
// hold found disarms the PR's auto-merge.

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

/// Whether a hold stops the PR: the first hold over a node the PR binds (by its
/// branch, a closure line of its body, then the nodes recording its URL), else
/// over a node recording only its number, decides through `hold_outcome`. A
/// checkout of no backlog project passes; an unreadable graph, several
/// number-only bindings without a URL binding, or an invalid hold are unknown.
GateVerdict dispatch_hold(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts);

/// The PR status's reading of the probe's verdict: a block held with its
/// detail, a pass clear, an unknown unreadable with its detail.
HoldVerdict hold_verdict_of(const GateVerdict& verdict);

}  // namespace jiv::gate_probes
