#pragma once
// The base lineage probe: a PR into a base branch that was already merged
// away (deleted, or landed in the default branch) would report MERGED while
// its commits never reach the default branch.

#include <filesystem>

#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/pr_facts.h"
#include "merge/probes/probe_run.h"

namespace jiv::gate_probes {

/// How long the cached default branch of a repository is trusted.
inline constexpr double kRepoMetaTtlSecs = 3600;

/// How long the gate-escape record of an acknowledged stale base may take.
inline constexpr std::uint64_t kEscapeEventSecs = 120;

/// Pass when the base is the default branch or still leads to it; Block with
/// the fix when it is stale (landed, gone or contained); Unknown when the
/// probes cannot tell. An operator's JIV_PR_BASE_LINEAGE_OK=stale-acknowledged
/// passes a stale base and records the escape.
authorized_merge::GateVerdict base_lineage(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts,
                                           const ProbeRunner& runner);

}  // namespace jiv::gate_probes
