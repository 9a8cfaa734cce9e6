#pragma once
// The first check a session makes about the claims it holds: whether a lead may
// hand a node claim of its own session to a child it dispatches.

#include <optional>
#include <string>

namespace jiv::claims {
struct ClaimRecord;
}

namespace jiv::first_check {

/// True only for a `node:` claim of the caller's own session, not held by a
/// "spawn-handover:" holder, while the caller's registry row (found by harness and
/// session) is a lead (`role_level` set) in a running status. An unreadable
/// registry, or a missing session or harness, answers false.
bool lead_can_delegate(const claims::ClaimRecord& record, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& harness);

}  // namespace jiv::first_check
