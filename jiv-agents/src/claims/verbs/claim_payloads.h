#pragma once
// The claim reports the claim verb prints: the status object of one claim (for
// `claim status` and every element of `claim list`), the `claim list` verb, and
// the sweep payload the organisation board reads, which sorts each covered claim
// into live, suspect, off-host or provably dead.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "claims/store/claim_record.h"

namespace jiv::claim_verbs {

/// The status object of one stored claim, classified with a witness of its own.
nlohmann::ordered_json claim_status_value(const claims::ClaimRecord& record);

/// `claim list [-J|--json] [--root DIR] [--prefix P] [--include-stale]`: the status
/// objects of a claims store as one JSON array; 2 on bad flags, 1 when the store cannot be listed.
int run_claim_list(std::span<const std::string> args);
/// The same, printing to the given streams.
int run_claim_list(std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// {"claims": rows} for the records the sweep covers (explicit keys, else the
/// prefix, else everything with `all`, else work claims), sorted by key, classified
/// with one primed witness shared by all rows.
nlohmann::ordered_json claim_sweep_payload_from_records(const std::vector<claims::ClaimRecord>& records,
                                                        const std::optional<std::string>& prefix,
                                                        const std::vector<std::string>& keys, bool all);
/// The same against a given reading of the claim clock (ms since the Unix epoch).
nlohmann::ordered_json claim_sweep_payload_at(const std::vector<claims::ClaimRecord>& records,
                                              const std::optional<std::string>& prefix,
                                              const std::vector<std::string>& keys, bool all, std::int64_t now_ms);

/// Which group a sweep row falls in and whether its holder is provably dead.
struct SweepBucket {
  std::string_view bucket;  ///< "offhost", "suspect", "live", or "" for a provably dead claim
  bool provably_dead = false;
};
/// The bucket of a record classified `state`, with `expired` against the sweep's clock.
SweepBucket sweep_bucket(const claims::ClaimRecord& record, claims::ClaimState state, bool expired);

}  // namespace jiv::claim_verbs
