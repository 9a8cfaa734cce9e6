#pragma once
// The state-root migration: legacy files at the top of a state root move into
// the layout by their row's kind (moved, merged, parked, locks dropped, stores
// relocated), with one receipt entry per file considered. Also the `state
// migrate` verb and the daemon's start-up step that applies it.

#include <filesystem>
#include <span>
#include <string>

#include "home/state_migrate/receipt.h"
#include "home/state_migrate/state_layout_sqlite.h"

namespace jiv::state_migrate {

/// Runs one migration over `root`: a dry run unless `apply`. Never fails as a whole.
Receipt migrate(const std::filesystem::path& root, bool apply, const RelocateEnv& env = {});

/// The verb `state migrate [--apply] [--json|-J]`; prints and returns the exit code.
int run_migrate_cli(std::span<const std::string> args);

/// The receipt as the verb prints it (text lines, or one JSON line).
std::string render(const std::filesystem::path& root, const Receipt& r, bool apply, bool json);

/// The daemon's start step: applies the migration to JIV_RECLAIM_STATE_ROOT, else
/// the parent of the agents home, and prints the summary when anything was refused.
Receipt run_at_daemon_start(const std::filesystem::path& agents_home, const RelocateEnv& env = {});

}  // namespace jiv::state_migrate
