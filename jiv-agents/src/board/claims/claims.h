#pragma once
// The node claims the board reads: every node claim on disk, stale ones
// included, of the machine-wide claims directory and the repository's.

#include <filesystem>
#include <vector>

#include "board/budget/source_read.h"

namespace jiv::org_board::claims {

/// The claims directories of `project`: the machine-wide one, then the one at
/// the canonical repository root, each when it resolves, and one directory
/// (by its canonical path; by its own path when it has none) once.
std::vector<std::filesystem::path> claim_directories(const std::filesystem::path& project);

/// The claim rows of the machine-wide claims directory and of the canonical
/// repository root of `project`, one directory once however it is spelled;
/// "agents claim list: no claims root resolves" when neither resolves.
SourceRead read_claims(const std::filesystem::path& project);

/// The claim rows (`key`, `state`, `holder`, `host`, `pid`, `session_id`,
/// `acquired_at`) of every "node:" record of `dirs`, or "claims unreadable: ...".
SourceRead read_claims_in(const std::vector<std::filesystem::path>& dirs);

}  // namespace jiv::org_board::claims
