#pragma once
// The session witness: asked whether the agent session behind a claim lives, it
// answers from the agent registry (read once per witness) and remembers every
// answer per session, so that one listing asks each session at most once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "claims/store/classify.h"
#include "registry/row/registry_entry.h"

namespace jiv::claim_verbs {

/// The reachability the session truth probe gives each session it can answer
/// for ("reachable", "unreachable", …), asked once for all of them within the deadline.
using TruthReachabilityFn = std::map<std::string, std::optional<std::string>> (*)(
    const std::vector<std::string>& sessions, std::optional<std::chrono::steady_clock::time_point> deadline);
/// Installs the probe the witness asks. The probe sits above the claim verbs, so the
/// programs hand it down at start; without one it answers for no session.
void set_truth_reachability(TruthReachabilityFn probe);

/// An index over the registry rows, built once per witness.
struct SessionRegistryIndex {
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint64_t>>
      pid_by_session;                                                           ///< pid, pid_start_time (us)
  std::unordered_map<std::string, std::optional<std::string>> session_by_name;  ///< none: no session, or ambiguous
  std::unordered_map<std::string, std::string> session_by_jiv_id;
  std::unordered_map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>
      served_by_session;  ///< liveness, liveness_measured_at
  std::unordered_map<std::string, state::RegistryEntry> row_by_session;
  bool registry_read = false;
};
/// Empty until loaded, then never emptied.
using IndexCell = std::optional<SessionRegistryIndex>;
/// Every answer given or primed so far, by subject session.
using AnswerCache = std::map<std::string, claims::SessionLiveness>;
/// The label of the most recent answer, shared with the witness's creator.
using LastBasis = std::shared_ptr<std::optional<std::string>>;

/// The witness object; one per listing, classification pass or command, on one thread.
struct SessionWitness {
  std::shared_ptr<IndexCell> index = std::make_shared<IndexCell>();
  std::shared_ptr<AnswerCache> answers = std::make_shared<AnswerCache>();
  LastBasis last_basis = std::make_shared<std::optional<std::string>>();
  std::optional<std::chrono::steady_clock::time_point> deadline;

  /// Answers for the record's subject session and records the answer's label.
  claims::SessionLiveness operator()(const claims::ClaimRecord& rec) const;
};

/// A witness that loads the registry on its first need.
std::pair<SessionWitness, LastBasis> default_session_witness();
/// A witness primed for these records: sessions the registry cannot settle are asked up front.
std::pair<SessionWitness, LastBasis> session_witness_primed_within(
    const std::vector<const claims::ClaimRecord*>& records,
    std::optional<std::chrono::steady_clock::time_point> deadline);
/// The same for all records, without a deadline.
std::pair<SessionWitness, LastBasis> session_witness_primed_for(const std::vector<claims::ClaimRecord>& records);
/// The witness's answer for one record with these parts.
claims::SessionLiveness session_liveness_answer(const claims::ClaimRecord& rec, IndexCell& index, AnswerCache& answers,
                                                std::optional<std::chrono::steady_clock::time_point> deadline);

/// The session a claim depends on: a worker named in its holder, else its own session id.
std::optional<std::string> resolve_subject_session(const claims::ClaimRecord& rec, IndexCell& index);
/// The worker name of a "spawn-handover:" or "spawn-gate:" holder.
std::optional<std::string_view> holder_worker_name(std::string_view holder);
/// (subject_session, claim_session) of a record.
std::pair<std::optional<std::string>, std::optional<std::string>> holder_session_fields(const claims::ClaimRecord& rec,
                                                                                        IndexCell& index);
/// Fills the cell from the agents home's registry when empty.
void load_session_registry_index(IndexCell& index);
/// Records one name; a second, different session makes it ambiguous.
void note_name(std::unordered_map<std::string, std::optional<std::string>>& names, const std::string& name,
               const std::optional<std::string>& session);
/// "registry-session-live", "registry-served-live", or none.
std::optional<std::string> registry_session_live(const SessionRegistryIndex& index, const std::string& session);
/// True when the session's row's own liveness verdict is live.
bool row_verdict_live(const SessionRegistryIndex& index, const std::string& session);

/// The registry-backed evidence the claim store judges with: primed witnesses, and
/// the registry row's live pid for re-binding a renewed claim.
claims::Evidence registry_evidence();
/// One record's class as status and renew compute it, with the registry's witness.
std::pair<claims::ClaimState, std::string> status_verdict(const claims::ClaimRecord& rec);

}  // namespace jiv::claim_verbs
