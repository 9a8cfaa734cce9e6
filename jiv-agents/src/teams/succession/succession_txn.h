#pragma once
// The side effects of a team succession's moves: the announcement to every live
// session, the journal events, and the predecessor's retro writer once the
// successor's first beat verifies the hand-off. Nothing here fails its caller: a
// failure is a line on standard error and, where one exists, an event that names it.

#include <filesystem>
#include <string>

#include "base/result/result.h"
#include "journal/events/events.h"
#include "teams/names/team_revert.h"
#include "teams/names/team_store.h"

namespace jiv::succession_txn {

/// The emitter of succession events: events.jsonl in the agents home, source "agents".
events::EventEmitter emitter();

/// The succession id: the hand-off's time stamp, a colon and the scope.
std::string succession_id(const std::string& scope, const team_names::PendingSuccession& pending);

/// Announces a committed transfer to every session and journals whether that worked.
void announce(const std::string& scope, const team_names::PendingSuccession& pending);

/// Journals the committed transfer.
void transferred(const std::string& scope, const team_names::PendingSuccession& pending);

/// Completes a succession the successor's binding took out: journals the
/// verification, whether the predecessor let the team go, and the start of the
/// predecessor's retro writer (this program's `intel --windows`), which runs on
/// detached and is never waited for. The plans directory comes from `cwd`.
void verified(const std::string& scope, const std::filesystem::path& cwd,
              const team_names::PendingSuccession& pending);

/// `verified`, starting `program` as the retro writer.
void verified_with_writer(const std::string& scope, const std::filesystem::path& cwd,
                          const team_names::PendingSuccession& pending, const std::filesystem::path& program);

/// Announces that a pending succession was reverted because its successor never
/// bound, and journals whether that worked; the team reap calls it after its own
/// `team_succession_reverted`.
void rolled_back(const team_names::RevertedSuccession& reverted);

/// Journals that the predecessor's release could not be shown, and why.
void release_unproven(const std::string& scope, const std::string& succession_id, const std::string& reason);

/// Journals that no retro was filed for the predecessor, and why.
void retro_unmeasured(const std::string& scope, const std::string& succession_id, const std::string& reason);

/// The names the retro launch gives its directory ("lead-{segment}-{prefix}") and
/// its log ("succession-retro-{prefix}.log"). They come from scope and session
/// text, so a name that is not a plain file name (only ASCII letters, digits,
/// ".", "_" and "-", and no "..") is refused with the reason journalled.
struct RetroNames {
  std::string dir;
  std::string log;
};
Result<RetroNames, std::string> retro_names(const std::string& scope, const std::string& session);

}  // namespace jiv::succession_txn
