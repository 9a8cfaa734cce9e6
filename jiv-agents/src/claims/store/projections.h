#pragma once
// The views other subsystems take of claim records: each turns records, in the
// order the caller lists them, into the one collection it needs (sessions holding
// claims, claimed node ids, merge-slot pull requests, board and report rows, claim
// ages). Only the board rows and the claim ages classify records, and so look at
// the processes behind them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claims/store/classify.h"

namespace jiv::claims {

/// Trimmed, lower-cased session id to "{key} (holder {holder})"; a later record of a session wins.
std::map<std::string, std::string> sessions_holding_claims(const std::vector<ClaimRecord>& records);
/// Lower-cased node id of each "node:" record to its trimmed, lower-cased session id; a later record wins.
std::map<std::string, std::string> node_claims_by_session(const std::vector<ClaimRecord>& records);
/// The node ids of the "node:" records as written, in record order, repeats kept.
std::vector<std::string> claimed_node_ids(const std::vector<ClaimRecord>& records);
/// (pull request number, key without a leading "merge-slot:") of each record held by "pr:{number}".
std::vector<std::pair<std::uint64_t, std::string>> merge_slot_prs(const std::vector<ClaimRecord>& records);
/// The holder of each record, in order.
std::vector<std::string> claim_holders(const std::vector<ClaimRecord>& records);
/// {"key": key, "state": null} per record.
std::vector<nlohmann::ordered_json> undispatched_claim_rows(const std::vector<ClaimRecord>& records);
/// {key, state, holder, host, pid, session_id, acquired_at} per record, classified now
/// by the process probe alone (no session witness).
std::vector<nlohmann::ordered_json> org_board_claim_rows(const std::vector<ClaimRecord>& records);

/// A node or dispatch claim's age and standing.
struct ClaimAge {
  std::string key;
  std::string holder;
  std::int64_t acquired_at = 0;  ///< ms since the Unix epoch
  ClaimState state = ClaimState::Free;
  bool operator==(const ClaimAge&) const = default;
};
/// The "node:" and "dispatch:" records with their state, classified now with `witness` (may be null).
std::vector<ClaimAge> scan_claim_ages(const std::vector<ClaimRecord>& records, const SessionWitness* witness);

/// The node ids of the "node:" records handed over (the caller picks which count as live).
std::set<std::string> live_node_ids(const std::vector<ClaimRecord>& records);

}  // namespace jiv::claims
