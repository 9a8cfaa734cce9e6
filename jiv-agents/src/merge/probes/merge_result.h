#pragma once
// The merge result probe: what lands is the merge of a PR's head with its
// current base, which can break though both sides are green. The repository's
// own merge-result script tests that merge; a head that already contains the
// base needs no test.

#include <filesystem>

#include "merge/authorized_merge/outcome.h"
#include "merge/authorized_merge/pr_facts.h"
#include "merge/probes/probe_run.h"

namespace jiv::gate_probes {

/// The local ref the probe fetches a PR head into.
inline constexpr const char* kMergeResultRef = "refs/jiv/merge-result/head";

/// Pass when the head contains the fetched base or the script passes; Block
/// with the script's reason when it reports the merge red (exit 3); Unknown
/// when an input cannot be read or trusted or the script fails.
GateVerdict merge_result(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts,
                         const ProbeRunner& runner);

}  // namespace jiv::gate_probes
