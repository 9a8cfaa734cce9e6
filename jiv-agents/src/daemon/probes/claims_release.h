#pragma once
// The claim release after a stop or removal: the ended session's claims, in the
// machine-wide claims directory and its project's space, released with a
// receipt in the answer and one journal line.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::daemon {

struct Emitter;

/// Releases what the stopped session held and journals agent_stop_claims_released
/// (with the claims no directory released under "failed", when there are any);
/// on success puts the receipt under "claims" in `result`. A result that is not
/// an object releases nothing; no claims directory at all journals nothing.
void release_stopped_claims_into(const Emitter& emitter, const std::string& name,
                                 const std::optional<std::string>& session_id, const std::optional<std::string>& cwd,
                                 const std::string& verb, json_text::Json& result);

}  // namespace jiv::daemon
