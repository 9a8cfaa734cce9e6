/*
 * Launches one node through the agent launcher, giving it the jiv binary's path and a callback
 * that journals its events.
 */
#include "base/json_text/json_text.h"
#include "mux/agents/dispatch_task.h"
#include "mux/journal/journal.h"
#include "mux/session/session.h"
#include "web/backlog/backlog.h"

namespace jiv::web {

std::string run_dispatch_one(const std::string& node, bool blueprint) {
  mux_agents::agent_launch::DispatchEnv env;
  env.jiv_bin = mux_session::jiv_bin();
  // The append's result is discarded, so a reported failure does not reach the launcher.
  env.append = [](const json_text::Json& e) {
    (void)mux_journal::append_agents_event(mux_journal::pane_send_audit_events_path(), e);
  };
  return mux_agents::agent_launch::run_dispatch_one(node, std::nullopt, blueprint, env);
}

}  // namespace jiv::web
