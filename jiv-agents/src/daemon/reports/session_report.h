#pragma once
// The harness session report (`agent.session_report`): a session hook tells the
// daemon which harness session now runs, and the handler ties it to the row of
// the agent that runs it (first fill, then the related slot, at most two ids).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "daemon/context/context.h"
#include "protocol/wire/protocol.h"
#include "registry/row/registry_entry.h"

namespace jiv::session_report {

/// Answers `agent.session_report` (blocking; may wait up to 10 s for the row with `wait_row`).
protocol::Response handle_session_report(const daemon::Ctx& ctx, const protocol::Request& req);

/// How a row was found for a session.
enum class MatchKind { holds, backfill, self };

/// The first row for harness `harness` and session `session_id`: the row that
/// holds it, else (claude and codex) the one evident backfill row, else the
/// row named or aliased `agent_self`. An ambiguous backfill ends the search.
std::optional<std::pair<MatchKind, size_t>> find_row(const std::vector<state::RegistryEntry>& rows,
                                                     const std::string& harness, const std::string& session_id,
                                                     const std::optional<std::string>& agent_self);
/// The same over rows given by reference.
std::optional<std::pair<MatchKind, size_t>> find_row(const std::vector<const state::RegistryEntry*>& rows,
                                                     const std::string& harness, const std::string& session_id,
                                                     const std::optional<std::string>& agent_self);

/// What a promoted row's first session arms in its lead manifest.
struct ArmRecord {
  std::string role_scope;
  std::string cwd;
  std::optional<std::string> harness;
};

/// Fills `slot` when `row` is a promoted row (a role level and a non-empty scope).
void promoted_first_fill(const state::RegistryEntry& row, std::optional<ArmRecord>& slot);

/// Writes the session (and harness) into the role's lead manifest when one exists;
/// journals `role_manifest_arm_failed` on a refused path or a failed rewrite.
void arm_role_manifest(const daemon::Ctx& ctx, const ArmRecord& arm, const std::string& session_id,
                       const std::string& name);

}  // namespace jiv::session_report
