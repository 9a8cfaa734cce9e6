#pragma once
// The mux tab sweep the reap runs after its sweep: empty mux tabs pruned once
// among concurrent callers, the second caller reporting the first one's receipt.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "attribution/reap_text/reap_text.h"

namespace jiv::gc {

/// `mux workspace prune --tabs-only [--include-used-shells] --json [--dry-run]`.
std::vector<std::string> mux_prune_args(bool dry_run, bool include_used_shells);

/// Runs the prune through `jiv` as a single flight keyed by its words, under
/// `claims_root` (else the machine's claims root); the wait for another caller's
/// prune, and the prune itself, are bounded by the join budget configured from
/// `config_dir` (30 s unless set). Never fails: a failure is the unread case.
reap_render::MuxSweep mux_tab_sweep(const std::optional<std::filesystem::path>& claims_root,
                                    const std::filesystem::path& config_dir, bool dry_run, bool include_used_shells);

}  // namespace jiv::gc
