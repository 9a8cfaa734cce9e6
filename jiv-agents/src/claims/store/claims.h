#pragma once
// The least of the claim store that node claims are read through: the claim
// record, the machine-wide claims root and directory, the database behind a
// claims directory, and the listing of its rows. Acquire, renew, release and the
// liveness verdicts come with the claim store itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::store_conn {
class Conn;
}

namespace jiv::claims {

/// One claim: an exclusive lease on a key.
struct ClaimRecord {
  std::uint32_t schema_version = 1;
  std::string key;
  std::string holder;
  std::int64_t acquired_at = 0;  ///< ms since the Unix epoch
  std::optional<std::int32_t> pid;
  std::string host;
  bool pid_unavailable = false;
  std::optional<std::int64_t> expires_at;  ///< ms since the Unix epoch
  std::optional<std::string> reason, harness, session_id, pid_provenance, machine_id;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

/// The column list of the `claims` table, in its fixed order.
inline constexpr std::string_view kColumns =
    "key, holder, schema_version, acquired_at, expires_at, pid, pid_unavailable, host, machine_id, reason, harness, "
    "session_id, pid_provenance, metadata";

/// The machine-wide claims root: JIV_CLAIMS_ROOT, else HOME (each when set and not empty).
std::optional<std::filesystem::path> global_claims_root();
/// ".jiv/claims" under the machine-wide root.
std::optional<std::filesystem::path> global_claims_dir();

/// Why claims could not be read or written.
struct ClaimsError {
  std::string text;

  std::string message() const { return text; }
};

/// The graph.db that holds a claims directory's rows: the layout's place of
/// graph.json under the directory's parent, with the extension "db".
Result<std::filesystem::path, ClaimsError> database_path_from_directory(const std::filesystem::path& dir);
/// The database of a root's claims directory (the machine-wide one without a root).
Result<std::filesystem::path, ClaimsError> database_path(const std::optional<std::filesystem::path>& root);

/// Whether a shared primary store serves the directory. No remote store is
/// configured in this build, so the answer is always none (false).
Result<bool, ClaimsError> primary_for(const std::filesystem::path& dir);

/// The claim rows of a directory whose keys begin with `prefix`, in key order.
/// A store that does not exist yet (or holds no claims table) has no rows.
Result<std::vector<ClaimRecord>, ClaimsError> rows_in(const std::filesystem::path& dir,
                                                      std::optional<std::string_view> prefix);

/// Records of several directories merged by key in key order (a later directory
/// wins a key), with the directories read.
struct Listing {
  std::vector<ClaimRecord> records;
  std::vector<std::filesystem::path> dirs;
};
/// Lists the claims of `dirs`; with `drop_expired`, records whose `expires_at`
/// is not after now are left out.
Result<Listing, ClaimsError> list_in_result_with_policy(const std::vector<std::filesystem::path>& dirs,
                                                        std::optional<std::string_view> prefix, bool include_all,
                                                        bool drop_expired);

/// Creates the `claims` table when missing (for writers of claim rows).
Result<void, ClaimsError> ensure_schema(store_conn::Conn& conn);
/// Inserts or replaces one claim row.
Result<void, ClaimsError> put_record(store_conn::Conn& conn, const ClaimRecord& rec);

}  // namespace jiv::claims
