/*
 * Writes the exit of a stopped agent into its registry row, and words the answer when that write
 * fails. Time passes between resolving a row and ending its agent, so the row is found again by
 * name inside the update and changed only if it still belongs to the same session.
 */
#include "daemon/stop/stop_transition.h"

#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "daemon/context/registry_access.h"
#include "registry/state/stop_record.h"
#include "registry/state/update.h"
#include "resume/wake/wake_name.h"

namespace jiv::daemon {

// Both fields must agree. Two rows without a session id compare equal on that field, so the
// creation time then tells them apart.
bool same_session(const state::RegistryEntry& current, const state::RegistryEntry& resolved) {
  return current.harness_session_id == resolved.harness_session_id && current.created_at == resolved.created_at;
}

Result<void, state::StateError> mark_stopped(const Ctx& ctx, const state::RegistryEntry& resolved,
                                             const StopMark& mark) {
  const auto home = ctx.home.path();
  return state::update_registry_row(ctx.home.registry_json(), state::row_found_by(resolved.name),
                                    [&](state::RowEdit& edit) {
                                      state::RegistryEntry* row = edit.row;
                                      // A row that was removed or replaced under the same name is
                                      // left alone, so a new agent is not marked as exited.
                                      if (!row || !same_session(*row, resolved)) return;
                                      row->status = state::AgentStatus::Exited;
                                      if (mark.stamp_exited_at) row->exited_at = time_text::now_rfc3339_like();
                                      state::record_stop(*row, "stop-verb", mark.reason);
                                      wake_name::record(home, row->harness_session_id.value_or(""), row->name);
                                    });
}

// Builds a read-failure answer only to take its code; the message in it is dropped for the
// caller's own.
protocol::Response registry_write_failed(uint64_t id, const state::StateError& e, std::string message) {
  // The code follows the error's kind exactly as a failed read's does.
  auto code = registry_read_failed(id, e).error->code;
  return protocol::Response::err(id, code, std::move(message));
}

}  // namespace jiv::daemon
