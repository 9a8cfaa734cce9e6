#pragma once
// The role migration at the daemon's start: every state directory it can find
// is walked once (a marker records it), old names renamed, old contents rewritten.

#include <filesystem>

#include "base/result/result.h"
#include "daemon/role_migrate/role_files.h"

namespace jiv::role_migration::startup {

/// Migrates every root the environment names; the first error stops it.
Result<void, RoleError> run();

/// Migrates one root under its lock; a done root costs two existence checks.
Result<void, RoleError> run_at(const std::filesystem::path& root);

/// Walks one directory at `depth` below its root (nothing is read at depth 9 or more).
Result<void, RoleError> walk(const std::filesystem::path& dir, int depth);

}  // namespace jiv::role_migration::startup
