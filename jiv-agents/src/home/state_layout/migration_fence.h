#pragma once
// The state-layout migration fence: while `db/.migrating` under a state root
// names a live process, that process is moving the root's stores, and nothing
// may open them for writing.

#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::state_layout_sqlite {

/// Why a store open did not go ahead.
struct FenceError {
  std::string text;

  std::string message() const { return text; }
};

/// Waits while the fence names a live process (or a holder that cannot be told
/// dead), reading it every 100 ms for at most 30 s. A missing or unreadable
/// fence ends the wait at once; a fence naming a dead process is removed. A
/// fence still held after the wait fails instead of racing the move.
Result<void, FenceError> wait_for_fence(const std::filesystem::path& state_root);

}  // namespace jiv::state_layout_sqlite
