#include "teams/succession/succession_txn.h"

#include <cstdio>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"

namespace jiv::succession_txn {

using json_text::Json;

namespace {

Json commit_data(const std::string& scope, const team_names::PendingSuccession& p) {
  return Json{{"succession_id", succession_id(scope, p)},
              {"scope", scope},
              {"successor_name", p.successor_name},
              {"predecessor_name", p.predecessor_name}};
}

}  // namespace

events::EventEmitter emitter() { return events::EventEmitter(paths::AgentsHome::from_env().events_jsonl(), "agents"); }

std::string succession_id(const std::string& scope, const team_names::PendingSuccession& pending) {
  return pending.ts + ":" + scope;
}

void announce(const std::string& scope, const team_names::PendingSuccession& pending) {
  const std::string session = pending.successor_session.value_or("session pending its first beat");
  const std::string body = "Succession over " + scope + ": " + pending.predecessor_name + " promotes " +
                           pending.successor_name + " as the new lead (" + session +
                           "). The transfer is committed; the successor's first beat verifies it.";
  auto sent = announce::announce_all(pending.successor_name, "succession: " + scope, body);
  if (!sent) std::fprintf(stderr, "succession: announce failed: %s\n", sent.error().c_str());
  // A journal failure never undoes the commit the caller has made.
  (void)emitter().emit(sent ? "team_succession_announced" : "team_succession_announce_failed",
                       commit_data(scope, pending));
}

void transferred(const std::string& scope, const team_names::PendingSuccession& pending) {
  (void)emitter().emit("team_succession_transferred", commit_data(scope, pending));
}

}  // namespace jiv::succession_txn
