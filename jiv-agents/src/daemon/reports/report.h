#pragma once
// The agent's own report of its inside leg (`agent.report`): validated, applied
// to the row that holds the session in one registry transaction, journaled and
// answered; parked in the context's buffer when no row holds the session yet,
// and flushed onto the row by the lane that later writes it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon::report {

/// Answers `agent.report` (blocking; runs on the blocking pool).
protocol::Response handle_report(const Ctx& ctx, const protocol::Request& req);

/// "<sandbox>:<approval>" split at its first colon, both sides trimmed; nothing
/// when either side is then empty.
std::optional<state::ObservedPosture> parse_posture(std::string_view text);

/// Moves the report parked for `session_id` onto the row that now holds the
/// session, journals the flush and raises the row's badge. A lane calls it once
/// it has written the row of `name`; nothing happens when nothing is parked.
void flush_buffered_inside_leg(const Ctx& ctx, const std::string& session_id, const std::string& name);

/// The one row a session that no row records yet evidently belongs to.
struct BackfillMatch {
  enum class Kind { none, one, ambiguous } kind = Kind::none;
  size_t index = 0;  ///< one: the row's position
};

/// Matches `session_id` against Claude rows by short-id prefix and against Codex
/// rows by their rollout file's session id.
BackfillMatch find_uuid_backfill_row(const std::vector<state::RegistryEntry>& rows, std::string_view session_id);
/// The same over rows given by reference.
BackfillMatch find_uuid_backfill_row(const std::vector<const state::RegistryEntry*>& rows, std::string_view session_id);

}  // namespace jiv::daemon::report
