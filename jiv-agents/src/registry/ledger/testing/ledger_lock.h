#pragma once
// Points the machine-wide ledger lock into a test's own tree for as long as the
// guard lives, so tests of any area that write a ledger leave nothing in the
// shared temporary directory.

#include <filesystem>
#include <optional>

#include "registry/ledger/internal/process_state.h"

namespace jiv::ledger_axes::testing {

class ScopedLedgerLock {
 public:
  explicit ScopedLedgerLock(const std::filesystem::path& path) { internal::set_lock_path(path.string()); }
  ~ScopedLedgerLock() { internal::set_lock_path(std::nullopt); }
  ScopedLedgerLock(const ScopedLedgerLock&) = delete;
  ScopedLedgerLock& operator=(const ScopedLedgerLock&) = delete;
};

}  // namespace jiv::ledger_axes::testing
