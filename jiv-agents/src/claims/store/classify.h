#pragma once
// The one decision whether a stored claim still stands: Live, Suspect (held, but
// unproven) or Stale (may be taken over or reaped), with the word naming the evidence.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "claims/store/claim_record.h"
#include "claims/store/probes.h"

namespace jiv::claims {

/// A session witness's answer: the session lives (with the evidence word), is gone, or cannot be told.
struct SessionLiveness {
  enum class Kind { Live, Absent, Unresolved } kind = Kind::Unresolved;
  std::string basis;  ///< the evidence word of Live
};

/// Asked whether the session a claim speaks for is alive.
using SessionWitness = std::function<SessionLiveness(const ClaimRecord&)>;
/// Probes one pid.
using ProcessProbe = std::function<PidProbe(std::int64_t)>;

/// What the store needs of the agent registry to judge claims made from inside
/// sessions, supplied by the registry's side (the claim store sits below it). Empty
/// members mean no such evidence: only expiry and process probes decide.
struct Evidence {
  /// A session witness primed for these records (an empty list gives a plain witness).
  std::function<SessionWitness(const std::vector<ClaimRecord>&)> witness_for;
  /// A live process that the registry shows backing this claim's session now, for renewals.
  std::function<std::optional<std::int32_t>(const ClaimRecord&)> registry_pid;
};

}  // namespace jiv::claims

namespace jiv::claims_classify {

/// Whether the record's process is claimed by this holder alone.
enum class Exclusivity { Exclusive, Shared, Unknown };

/// The class of a record and the evidence word.
std::pair<claims::ClaimState, std::string> classify_with_basis_and_exclusivity(const claims::ClaimRecord& rec,
                                                                               std::optional<std::int64_t> basis_ms,
                                                                               const claims::ProcessProbe& probe,
                                                                               Exclusivity exclusivity,
                                                                               const claims::SessionWitness* witness);

/// (machine text, pid) to true when only one holder records that process.
std::map<std::pair<std::string, std::int32_t>, bool> pid_exclusivity(const std::vector<claims::ClaimRecord>& recs);

/// True when the record's own process lives on this machine (started at or before the claim).
bool is_live(const claims::ClaimRecord& rec);

/// One record's class as status and renew compute it: wall clock, the real probe,
/// exclusivity unknown, and a plain witness from `evidence`.
std::pair<claims::ClaimState, std::string> status_verdict_with(const claims::ClaimRecord& rec,
                                                               const claims::Evidence& evidence);

}  // namespace jiv::claims_classify
