#pragma once
// How a stored workspace member stands when the restore meets it: live under
// another pane, resumable by its spawn receipt, no candidate at all, or not to
// be judged; whether a registry row is that member's worker; and, when the
// member cannot be brought back, the one reason the operator is shown.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mux/agents/detached.h"
#include "mux/rows/registry_rows.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_agents::restore_liveness {

enum class MemberClass { LiveElsewhere, Receipted, Unreceipted, Unjudged };

/// The member's class against the live worker names (none: nothing to judge by) and the journal's held workers.
MemberClass classify_member(const squad_store::StoredMember& member, const std::optional<std::set<std::string>>& live,
                            const detached::HeldMap& held);

/// The row is the member's worker: by name when the member lacks a harness or a
/// session, else by harness and session (its harness session id, else its Claude session).
bool worker_registry_match(const squad_store::StoredMember& member, const agents_view::RegistryAgent& row,
                           std::string_view worker);

/// "{harness} has no resume form; session {session} is not resumable".
std::string no_resume_form_reason(std::string_view harness, std::string_view session);

/// Why the member's worker cannot be resumed. `row` is its single registry row
/// when there was one, `given` a reason the caller already found, `never_bound`
/// the journal's names that lost their row for an identity reason.
std::string restore_worker_refusal_reason(const squad_store::StoredMember& member,
                                          const std::optional<agents_view::RegistryAgent>& row,
                                          const std::optional<std::string>& given, const detached::HeldMap& held,
                                          const std::map<std::string, std::string>& never_bound);

}  // namespace jiv::mux_agents::restore_liveness
