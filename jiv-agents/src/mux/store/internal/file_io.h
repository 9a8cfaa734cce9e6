#pragma once
// The reads that `load` and the writers share.

#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "mux/store/squad_store.h"

namespace jiv::squad_store::internal {

/// `squads.json` in the legacy state root (`.jiv` under HOME, or in the working directory).
std::filesystem::path legacy_path();

/// The whole file; not_found when nothing is there.
Result<std::string, StoreError> read_text(const std::filesystem::path& path);

/// The legacy file, or not_found ("legacy fallback disabled") while JIV_CONFIG or
/// JIV_AGENTS_HOME is set.
Result<std::string, StoreError> read_legacy();

}  // namespace jiv::squad_store::internal
