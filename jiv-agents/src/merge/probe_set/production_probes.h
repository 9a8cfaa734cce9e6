#pragma once
// The probes a production merge decision is given: the standalone operations
// of `RealProbes`, and the gate probes whose homes lie above the decision's
// own area. The checks reading is the PR status door's, which sits above this
// area, so its caller hands it in.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "merge/authorized_merge/probes.h"

namespace jiv::probe_set {

/// How a decision reads a PR's checks (the PR status door's "status-read").
using ChecksReader = std::function<authorized_merge::ChecksRead(const std::filesystem::path&, std::uint64_t)>;

/// How long the coverage verb of the coverage gate may take.
inline constexpr std::uint64_t kCoverageSecs = 300;
/// How long the visual-approval gate's decisions read may take.
inline constexpr std::uint64_t kVisualDecisionsSecs = 60;

/// Every operation filled: the base lineage and merge result probes with the
/// 30-second command runner, `checks_read` as given, the dispatch-hold probe,
/// admission, the merge gates, main's red run, the provenance record, and
/// `RealProbes` for the rest.
authorized_merge::Probes production_probes(ChecksReader checks_read);

}  // namespace jiv::probe_set
