#pragma once
// The lease operations: acquire (fresh, again by the same holder, or by taking
// over a stale row), renew, release, forced release, and the listings that merge
// several claims directories. Every change is one SQL statement and is journaled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "claims/store/claim_record.h"
#include "claims/store/classify.h"

namespace jiv::claims {

/// The record a renewal writes: a new expiry from now, and a pid re-bound to the
/// session's live process when the old one is gone.
ClaimRecord renewed_record(const ClaimRecord& held, std::int64_t ttl_ms, const Evidence& evidence = {});

/// The error of an acquire refused by a row that then vanished: the key was
/// released or taken over between the two statements, so trying again is sound.
inline constexpr std::string_view kChangedAfterRefusal = "claim changed after refused acquire; retry";

/// Acquires `key` for `holder`; failures folded into the outcome.
AcquireOutcome acquire(std::string_view key, std::string_view holder, const AcquireOpts& opts);
/// The same, judging a standing claim's session with `witness`.
AcquireOutcome acquire_with_session_witness(std::string_view key, std::string_view holder, const AcquireOpts& opts,
                                            const SessionWitness* witness);
/// Releases the holder's claim; success also when nothing was held.
Result<void, std::string> release(std::string_view key, std::string_view holder,
                                  const std::optional<std::filesystem::path>& root,
                                  const std::optional<std::filesystem::path>& events_root);
/// The class of the key's claim and the record when one exists.
std::pair<ClaimState, std::optional<ClaimRecord>> status(std::string_view key,
                                                         const std::optional<std::filesystem::path>& root,
                                                         const Evidence& evidence = {});

/// Records merged by key over several directories, with the directories read.
struct Listing {
  std::vector<ClaimRecord> records;
  std::vector<std::filesystem::path> dirs;
};
/// Lists `dirs` in order (a later directory wins a key); without include-all only
/// Live and Suspect claims; with unexpired-only, expired rows are dropped unclassified.
Result<Listing, std::string> list_in_result_with_policy(const std::vector<std::filesystem::path>& dirs,
                                                        std::optional<std::string_view> prefix, bool include_all,
                                                        bool unexpired_only, const Evidence& evidence = {});
/// The records of `dirs`.
Result<std::vector<ClaimRecord>, std::string> list_in(const std::vector<std::filesystem::path>& dirs,
                                                      std::optional<std::string_view> prefix, bool include_all,
                                                      const Evidence& evidence = {});
/// The live and suspect records under `prefix` of every claims directory in
/// effect (the machine-wide one, then the repository's), or the first read error.
Result<std::vector<ClaimRecord>, std::string> list_strict(std::string_view prefix);
/// The records of the directories a listing of `root` reads.
Result<std::vector<ClaimRecord>, std::string> list(std::optional<std::string_view> prefix,
                                                   const std::optional<std::filesystem::path>& root, bool include_all,
                                                   const Evidence& evidence = {});

}  // namespace jiv::claims

namespace jiv::claim_store {

/// Acquired or HeldByOther, or the failure.
Result<claims::AcquireOutcome, std::string> acquire(std::string_view key, std::string_view holder,
                                                    const claims::AcquireOpts& opts,
                                                    const claims::SessionWitness* witness);
/// True when the holder's claim got a new expiry of `ttl_ms` from now.
Result<bool, std::string> renew(std::string_view key, std::string_view holder, std::int64_t ttl_ms,
                                const std::optional<std::filesystem::path>& root,
                                const claims::Evidence& evidence = {});
/// Deletes the holder's claim; the deleted record, or none.
Result<std::optional<claims::ClaimRecord>, std::string> release(
    std::string_view key, std::string_view holder, const std::optional<std::filesystem::path>& root,
    const std::optional<std::filesystem::path>& events_root);
/// Deletes the key's claim whoever holds it; the receipt.
Result<nlohmann::ordered_json, std::string> force_release(std::string_view key, std::string_view reason,
                                                          const std::optional<std::filesystem::path>& root);
/// Deletes the claim only while it still equals `observed`; the receipt.
Result<nlohmann::ordered_json, std::string> force_release_observed(std::string_view key, std::string_view reason,
                                                                   const std::optional<std::filesystem::path>& root,
                                                                   const claims::ClaimRecord& observed);
/// The same in a named claims directory.
Result<nlohmann::ordered_json, std::string> force_release_observed_in_directory(const std::filesystem::path& dir,
                                                                                std::string_view key,
                                                                                std::string_view reason,
                                                                                const claims::ClaimRecord& observed);
/// A message when another machine now holds the key, else none.
std::optional<std::string> lost_to_peer(std::string_view key, std::string_view holder);
/// The same from a record already read.
std::optional<std::string> taker(const claims::ClaimRecord& current, std::string_view key, std::string_view holder);

/// The records of a directory: all with include-all, else only Live and Suspect ones.
Result<std::vector<claims::ClaimRecord>, std::string> records_in(const std::filesystem::path& dir,
                                                                 std::optional<std::string_view> prefix,
                                                                 bool include_all,
                                                                 const claims::Evidence& evidence = {});
/// `records_in` of a root's claims directory (the machine-wide one without a root).
Result<std::vector<claims::ClaimRecord>, std::string> records_db(const std::optional<std::filesystem::path>& root,
                                                                 std::optional<std::string_view> prefix,
                                                                 bool include_all,
                                                                 const claims::Evidence& evidence = {});

/// `records_in` of the directory a repository key of this prefix has without a root.
Result<std::vector<claims::ClaimRecord>, std::string> list_repo_space(std::string_view prefix, bool include_all,
                                                                      const claims::Evidence& evidence = {});

}  // namespace jiv::claim_store
