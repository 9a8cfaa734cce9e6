#pragma once
// The older one-file-per-claim form: reading lock files, and retiring a legacy
// claims directory once its store takes over (moved aside into backups, a marker
// file left in its place).

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::claims {

/// One lock file's record: GoneAway when missing, Corrupted when unreadable or unsound.
Result<ClaimRecord, ReadError> read_legacy_claim_file(const std::filesystem::path& path);

}  // namespace jiv::claims

namespace jiv::claim_store {

/// The records of every ".lock" file of a legacy directory, in listing order; the first fault fails the whole read.
Result<std::vector<claims::ClaimRecord>, std::string> read_legacy_directory(const std::filesystem::path& dir);
/// Moves a legacy directory aside and fences its path with a marker; the retired directory to import, or none.
Result<std::optional<std::filesystem::path>, std::string> retire_directory(const std::filesystem::path& dir);
/// A retirement that stopped between moving the directory and fencing it: (pending marker, retired directory).
Result<std::optional<std::pair<std::filesystem::path, std::filesystem::path>>, std::string> interrupted_handoff(
    const std::filesystem::path& backup_dir);
/// Moves the queue, flight and waiter side entries of a retired directory to "claim-aux" beside it.
Result<void, std::string> migrate_auxiliary(const std::filesystem::path& dir,
                                            const std::optional<std::filesystem::path>& retired);

}  // namespace jiv::claim_store
