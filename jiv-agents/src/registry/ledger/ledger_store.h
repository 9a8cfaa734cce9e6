#pragma once
// The ship ledger's write side: the one machine-wide lock every read-modify-
// write of any ledger holds, the two loads its writers use, and the atomic
// replacement of the file. The ledger's path is always the caller's.

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::ledger_axes {

/// The lock file every ledger writer on the machine shares, whatever ledger it writes.
inline constexpr const char* kLedgerLockPath = "/tmp/jiv-ledger.lock";

/// A held ledger lock; released (unlocked and closed) when it goes. Move-only.
class LedgerLock {
 public:
  LedgerLock(LedgerLock&& other) noexcept;
  LedgerLock& operator=(LedgerLock&& other) noexcept;
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;
  ~LedgerLock();

 private:
  explicit LedgerLock(int fd) : fd_(fd) {}
  void release();
  friend Result<LedgerLock, std::string> acquire_ledger_lock();
  int fd_ = -1;
};

/// Takes the ledger lock, waiting as long as another writer holds it. The lock
/// file is never followed through a link; "cannot open {path}: {error}" when
/// it cannot be opened.
Result<LedgerLock, std::string> acquire_ledger_lock();

/// The ledger for a writer that must never overwrite what it cannot read: a
/// missing file is the empty document; unreadable, corrupt, or without an
/// `entries` array is refused.
Result<json_text::Json, std::string> load_strict(const std::filesystem::path& ledger);

/// The ledger for a writer that fills what it can (the caller has seen the file
/// exist): invalid JSON reads as the empty document, the file left as it is; no
/// document at all (nothing) when `entries` is not an array. Only a read error fails.
Result<std::optional<json_text::Json>, std::string> load_lenient(const std::filesystem::path& ledger);

/// Replaces the ledger with `doc` (two-space indent, one final line feed) through
/// a temporary file beside it and a rename; the temporary file is removed on any
/// failure. Called only with the ledger lock held.
Result<void, std::string> write_ledger(const std::filesystem::path& ledger, const json_text::Json& doc);

}  // namespace jiv::ledger_axes
