#pragma once
// Which claims directory a key lives in: the machine-wide one for the global key
// families, a root the caller names, or the repository's space directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::claims_root {

/// True for a key of one of the twelve machine-wide families (text before the first colon).
bool is_global_key(std::string_view key);
/// The machine-wide claims root: JIV_CLAIMS_ROOT, else HOME (each when set and not empty).
std::optional<std::filesystem::path> global_claims_root();
/// ".jiv/claims" under the machine-wide root.
std::optional<std::filesystem::path> global_claims_dir();
/// The machine-wide root for a key of a global family, else none.
std::optional<std::filesystem::path> claims_root_for(std::string_view key);
/// The key's claims directory: under `root` when given, the machine-wide one for a
/// global key, under JIV_CLAIMS_ROOT, else "claims" in the repository space of the working directory.
Result<std::filesystem::path, std::string> claims_dir(std::string_view key,
                                                      const std::optional<std::filesystem::path>& root);

}  // namespace jiv::claims_root

namespace jiv::claims {

/// ".jiv/claims" under `root`, else the machine-wide claims directory.
std::optional<std::filesystem::path> claims_dir_for(const std::optional<std::filesystem::path>& root);
/// The directories a listing reads: the machine-wide one, then the root's.
std::vector<std::filesystem::path> claim_dirs(const std::optional<std::filesystem::path>& root);
/// The key's legacy lock-file path in its claims directory.
Result<std::filesystem::path, std::string> claim_path(std::string_view key,
                                                      const std::optional<std::filesystem::path>& root);
/// "claim-aux" beside a claims directory (its last component replaced), whatever the directory is named.
std::filesystem::path aux_dir_beside(const std::filesystem::path& claims_dir);
/// The file counting the requests a flight on `key` turned away: "{encode_key}.held-requests"
/// in the claim-aux beside the key's claims directory.
std::filesystem::path held_requests_file(const std::filesystem::path& claims_dir, std::string_view key);
/// ".jiv/claim-aux/build-waiters" under the machine-wide root.
std::optional<std::filesystem::path> build_waiters_dir();

}  // namespace jiv::claims
