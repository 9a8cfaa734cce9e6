#pragma once
// An interrupted session still holds the claim on the backlog node it worked
// on; releasing it, with the node stamped, lets the node be dispatched again.

#include <chrono>
#include <filesystem>

#include "session/finalize/front_end.h"

namespace jiv::finalize {

struct ManifestFields;

/// Releases the manifest's node claim through `jiv agents claim release …
/// --stamp-do` in `cwd`; every outcome is only printed.
void cancel_settle_claims(const std::filesystem::path& cwd, const ManifestFields& manifest,
                          std::chrono::milliseconds limit = kJivStepLimit);

}  // namespace jiv::finalize
