#pragma once
// The side effects of a team succession's commit: the announcement to every live
// session and the journal events. Nothing here fails its caller: a failure is a
// line on standard error and, where one exists, an event that names it.

#include <string>

#include "journal/events/events.h"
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

}  // namespace jiv::succession_txn
