#pragma once
// The node claim a lead session holds, handed to the child it spawned: at the
// child's birth, when the child later acquires it, or by the lead to a worker it
// is about to spawn. Every move is one compare-and-swap on the claim row, so
// racing movers leave exactly one winner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "claims/store/takeover.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::first_check {

/// The lease a birth hand-over gives the child: two hours.
inline constexpr std::int64_t kBirthLeaseMs = 7'200'000;

/// True only for a `node:` claim of the caller's own session, not held by a
/// "spawn-handover:" holder, while the caller's registry row (found by harness and
/// session) is a lead (`role_level` set) in a running status. An unreadable
/// registry, or a missing session or harness, answers false.
bool lead_can_delegate(const claims::ClaimRecord& record, const std::optional<std::string>& session_id,
                       const std::optional<std::string>& harness);

/// Moves the claim at `claim_path` to `new_holder` when its row's session is
/// `expected_session` and another holder has it; `acquired_at` is `birth_ms`
/// when given, else now.
claims::Takeover transfer(const std::filesystem::path& claim_path, const std::string& expected_session,
                          const std::string& new_holder, const claims::AcquireOpts& opts,
                          std::optional<std::int64_t> birth_ms);

/// Moves the child's node claim from the session that spawned it to the child,
/// stamped with the birth time; success also for every reason not to move.
Result<void, std::string> transfer_birth_claim(const state::RegistryEntry& child, std::int64_t birth_ms);

/// The acquire path's takeover rule: a lead handing its node claim to a
/// "spawn-handover:" holder, or a child whose registry row proves it is the
/// standing holder's child on that node taking it as "target-session:{sid}".
claims::Takeover take_parent_claim(std::string_view key, std::string_view holder, const claims::AcquireOpts& opts,
                                   const claims::ClaimRecord& standing);

}  // namespace jiv::first_check
