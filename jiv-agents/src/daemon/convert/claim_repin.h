#pragma once
// Keeping a session's claims live while its writer process is replaced: the
// claims the old writer holds are parked on the daemon's pid before it stops,
// and re-pinned to the new writer once its pid is known.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::convert::claim_repin {

/// One claim a writer holds that moves with the session.
struct HeldClaim {
  std::string key;
  std::string holder;  ///< a re-pin never changes it
  std::optional<uint32_t> pid;  ///< the writer pid it was found under

  bool operator==(const HeldClaim&) const = default;
};

/// A claim that could not be re-pinned, with the reason.
struct RepinFailure {
  std::string key;
  std::string reason;
};

/// Re-pins one claim: takes the key again for the same holder under a new pid.
using RepinOp = std::function<Result<void, std::string>(const std::string& key, const std::string& holder, uint32_t pid)>;

/// The claims of `writer_pid` in a claim rows document ({"rows": [{key, holder, pid}...]}), in order.
std::vector<HeldClaim> claims_to_carry(const json_text::Json& rows_doc, uint32_t writer_pid);

/// Acquires `key` for `holder` again with only its pid set: success, "now held by
/// {}" when another holder took it, or the store's error text.
Result<void, std::string> repin(const std::string& key, const std::string& holder, uint32_t pid);

/// Applies `op` to every claim in order; one failure never stops the rest.
std::vector<RepinFailure> repin_all(const std::vector<HeldClaim>& claims, uint32_t pid, const RepinOp& op);

}  // namespace jiv::convert::claim_repin

namespace jiv::daemon::convert {

/// Parks the claims `writer_pid` holds on `daemon_pid`: the held claims, or
/// "the claims lockfiles could not be read: {}" or the failures' text.
Result<std::vector<jiv::convert::claim_repin::HeldClaim>, std::string> park_session_claims(uint32_t writer_pid,
                                                                                          uint32_t daemon_pid);

/// Re-pins every claim to `pid`; none when all moved, else each failure as
/// "{key} ({reason})" joined with ", ". Blocking.
std::optional<std::string> repin_failures(const std::vector<jiv::convert::claim_repin::HeldClaim>& claims,
                                          uint32_t pid);

}  // namespace jiv::daemon::convert
