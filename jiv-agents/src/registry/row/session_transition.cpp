/*
 * Carries a registry row over to a new harness session. Succession edits the row in place and
 * files the old id as a predecessor, while forking returns an altered copy and leaves the source
 * row untouched.
 */
#include <algorithm>

#include "registry/row/registry_doc.h"

namespace jiv::state {

RegistryEntry* Registry::find_by_session_mut(std::string_view harness, std::string_view session_id) {
  return const_cast<RegistryEntry*>(static_cast<const Registry*>(this)->find_by_session(harness, session_id));
}

bool RegistryEntry::apply_succession(const std::string& old_id, const std::string& new_id) {
  // The old id works as a compare-and-swap guard: a row that has already moved on is refused
  // unchanged, so repeating the same succession returns false.
  if (!harness_session_id || *harness_session_id != old_id || new_id.empty() || new_id == old_id) return false;
  // A row that goes A to B, back to A and to B again still lists A once.
  if (std::find(predecessor_session_ids.begin(), predecessor_session_ids.end(), old_id) ==
      predecessor_session_ids.end())
    predecessor_session_ids.push_back(old_id);
  harness_session_id = new_id;
  return true;
}

RegistryEntry RegistryEntry::fork_for_session(const std::string& new_name, const std::string& new_id,
                                              const std::string& predecessor) const {
  RegistryEntry row = *this;
  row.name = new_name;
  row.harness_session_id = new_id;
  row.forked_from_session_id = predecessor;
  row.predecessor_session_ids.clear();
  // The update transaction mints the fork's own jiv id before it commits.
  row.short_id.clear();
  row.jiv_id.reset();
  // The fork begins as a full copy, so a field missing from these resets carries over; a new
  // per-session field must be added here.
  for (auto* f : {&row.session_id, &row.claude_session_uuid, &row.codex_session_id, &row.gemini_session_id,
                  &row.cc_session_id, &row.role_scope, &row.role_grantor, &row.messaging_socket_path,
                  &row.mcp_channel_id, &row.log_path, &row.last_message_at, &row.last_reconciled_at, &row.exited_at})
    f->reset();
  row.role_level.reset();
  row.pid.reset();
  row.pid_start_time.reset();
  row.inside_leg.reset();
  row.screen_state.reset();
  row.mux.reset();
  return row;
}

}  // namespace jiv::state
