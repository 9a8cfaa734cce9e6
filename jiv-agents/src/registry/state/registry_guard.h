#pragma once
// The registry write guard: the last check before a whole registry document is
// stored. It keeps test processes off the operator's shared registry and refuses
// a write that would drop most of its live rows unless the operator lifts that.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::registry_guard {

/// What the guard decides from.
struct GuardContext {
  std::optional<std::filesystem::path> home;  ///< HOME, absent when unset
  std::filesystem::path target;               ///< the registry file about to be written
  uint64_t live_before = 0;                   ///< live rows before the write
  uint64_t live_after = 0;                    ///< live rows of the document to be written
  bool pytest_marker = false;                 ///< PYTEST_CURRENT_TEST present (any value)
  bool hermetic_marker = false;               ///< JIV_TEST_HERMETIC is exactly "1"
  bool allow_row_loss = false;                ///< JIV_REGISTRY_ALLOW_ROW_LOSS is exactly "1"
};

/// The environment variable that lifts the row-loss refusal.
inline constexpr const char* kAllowRowLossVar = "JIV_REGISTRY_ALLOW_ROW_LOSS";

/// Passes, or gives the write-guard refusal. Reads the file system only to resolve paths.
Result<void, state::StateError> check(const GuardContext& ctx);

/// Fills a GuardContext from the process environment and runs `check`.
Result<void, state::StateError> check_env(const std::filesystem::path& target, uint64_t live_before,
                                          uint64_t live_after);

/// True for the six live status words: spawning, ready, idle, busy, live, restarting.
bool is_live_status_word(const std::string& status);

/// The number of live rows among typed rows.
uint64_t count_live(const std::vector<state::RegistryEntry>& rows);

}  // namespace jiv::registry_guard
