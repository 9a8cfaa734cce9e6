#pragma once
// The sandbox ingest's process-wide state.

#include "daemon/sandbox_ingest/sandbox_ingest.h"

namespace jiv::daemon::sandbox_ingest::internal {

/// When the daemon last journaled a paused run's "skipped" event: kept for the
/// daemon's life (only the arm's single in-flight run touches it), never on disk,
/// so the run still happens the moment the pause ends.
SkipMemory& daemon_skip_memory();

}  // namespace jiv::daemon::sandbox_ingest::internal
