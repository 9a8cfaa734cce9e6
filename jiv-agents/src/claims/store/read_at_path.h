#pragma once
// Claims named by the path of their old lock file: the file itself no longer
// holds the claim, so the path is turned back into its claims directory and key,
// and the key's row is read from that directory's store.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::claim_store {

/// The claim a lock-file path names: its record, none when the store has no row
/// for the key, or a message (a name that is not one key's canonical file name included).
Result<std::optional<claims::ClaimRecord>, std::string> read_at_path(const std::filesystem::path& lock_file);

}  // namespace jiv::claim_store

namespace jiv::claims {

/// `read_at_path` in the read-error form: GoneAway when no claim is stored under
/// the key, Corrupted with the message otherwise.
Result<ClaimRecord, ReadError> read_claim_file(const std::filesystem::path& lock_file);

}  // namespace jiv::claims
