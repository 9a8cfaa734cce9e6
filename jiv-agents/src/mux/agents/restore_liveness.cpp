// The member rules of the workspace restore, kept apart from the server so
// each can be checked as a table.

#include "mux/agents/restore_liveness.h"

#include "base/text/text.h"
#include "mux/agents/resume_forms.h"

namespace jiv::mux_agents::restore_liveness {

namespace {

// Only presence is tested, so an empty harness session id still wins over the Claude uuid;
// `restore_worker_refusal_reason` therefore checks for an empty value as well.
std::optional<std::string> row_session(const agents_view::RegistryAgent& row) {
  if (row.harness_session_id) return row.harness_session_id;
  return row.claude_session_uuid;
}

// A receipt is looked up before the harness is examined, so a receipted member gets the plain "not
// resumable" text even when its harness is unset. The one caller has already returned for a member
// without a session, so the empty default is not reached from there.
std::string receipt_reason(const squad_store::StoredMember& member, const detached::HeldMap& held) {
  const std::string session = member.harness_session_id.value_or("");
  if (const auto receipt = detached::receipt_for_member(held, member))
    return member.harness.value_or(receipt->provider) + " session " + session + " is not resumable";
  if (!member.harness) return "harness is unknown";
  if (!resume_argv::resume_form(*member.harness)) return no_resume_form_reason(*member.harness, session);
  return "spawn receipt is missing for " + *member.harness + " session " + session;
}

}  // namespace

MemberClass classify_member(const squad_store::StoredMember& member, const std::optional<std::set<std::string>>& live,
                            const detached::HeldMap& held) {
  // An absent live set means nothing can be judged, while an empty one means no worker is live and
  // goes on to the receipt. The trim serves only the blank test; the lookup below uses the name as
  // stored.
  if (!member.worker || text::trim(*member.worker).empty() || !live) return MemberClass::Unjudged;
  if (live->count(*member.worker)) return MemberClass::LiveElsewhere;
  return detached::receipt_for_member(held, member) ? MemberClass::Receipted : MemberClass::Unreceipted;
}

// Once the member has both harness and session, the name no longer counts: a row of the same name
// with another session is not its worker.
bool worker_registry_match(const squad_store::StoredMember& member, const agents_view::RegistryAgent& row,
                           std::string_view worker) {
  if (!member.harness || !member.harness_session_id) return row.name == worker;
  const auto session = row_session(row);
  return row.harness == member.harness && session && *session == *member.harness_session_id;
}

std::string no_resume_form_reason(std::string_view harness, std::string_view session) {
  return std::string(harness) + " has no resume form; session " + std::string(session) + " is not resumable";
}

std::string restore_worker_refusal_reason(const squad_store::StoredMember& member,
                                          const std::optional<agents_view::RegistryAgent>& row,
                                          const std::optional<std::string>& given, const detached::HeldMap& held,
                                          const std::map<std::string, std::string>& never_bound) {
  // 1. A row that no longer runs says why first; one that is exited with a session goes on.
  if (row && (!row->attach_id || row->exited)) {
    if (!row->harness) return "harness is missing";
    if (!resume_argv::resume_form(*row->harness)) return "harness cannot resume sessions";
    const auto session = row_session(*row);
    if (!session || session->empty()) return "session id is missing";
    // Liveness is read only for a row that has not exited. An exited row, or a dead one, passes
    // this block and is judged by the member's own data below.
    if (!row->exited) {
      if (row->liveness == agents_view::Liveness::Alive) return "session is live elsewhere";
      if (row->liveness == agents_view::Liveness::Unmeasured) return "liveness was never measured";
    }
  }
  // 2. Nothing to resume by.
  if (!member.harness_session_id) {
    // The journal's reason is used only when the member has neither session nor harness; a member
    // "w" with harness codex and no session gets "session id is missing".
    if (!member.harness && member.worker)
      if (const auto it = never_bound.find(*member.worker); it != never_bound.end()) return "never bound: " + it->second;
    return "session id is missing";
  }
  // 3-4. The caller's reason, else the receipt's.
  if (given) return *given;
  return receipt_reason(member, held);
}

}  // namespace jiv::mux_agents::restore_liveness
