// The running system behind the Claude routes' seams, kept apart so that a test
// of the routes over its own seams links none of it.
#include <thread>

#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_supervisor.h"
#include "home/paths/paths.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/inject/transports.h"
#include "resume/routes/resume_gate.h"
#include "resume/routes/resume_wake.h"

namespace jiv::resume_wake {

namespace fs = std::filesystem;

// Every call builds a fresh set, so a caller may replace seams in its own copy, as
// claude_live_route_with does, without touching another route's.
RouteSeams RouteSeams::production() {
  RouteSeams s;
  s.roster = claude_roster::read_all_agents_in;
  s.mail = claude_live_mail_runner;
  // Adapts the route's plain path to the AgentsHome that the gate takes; the verdict goes back to
  // the route unchanged.
  s.gate = [](const fs::path& home, const std::string& name, const std::string& session_id) {
    return resume_gate::gate_and_reserve(paths::AgentsHome::at(home), name, session_id);
  };
  s.daemon_has_worker = daemon_roster_has_worker;
  // The transition is fixed to Resume here, so a route can only ask for a plan that resumes.
  s.plan = [](const fs::path& registry, const std::string& name, const std::string& cwd) {
    return reentry::resolve_reentry(registry, name, reentry::Transition::Resume, std::nullopt, cwd);
  };
  s.guard_supervisor = [](const reentry::ReentryPlan& plan) { claude_supervisor::guard_birth_for_plan(plan.env); };
  s.run = run_waited;
  s.deliver = mail_inject::deliver_via_control_sock;
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.release = resume_gate::release_revival_claims;
  return s;
}

int claude_live_route_with(const LiveInputs& in, const RosterReader& roster, const MailRunner& mail) {
  RouteSeams seams = RouteSeams::production();
  seams.roster = roster;
  seams.mail = mail;
  return claude_live_route_seams(in, seams);
}

int claude_live_route(const LiveInputs& in) { return claude_live_route_seams(in, RouteSeams::production()); }

RouteOutcome parked_claude_route(const ParkedInputs& in) {
  return parked_claude_route_with(in, RouteSeams::production());
}

}  // namespace jiv::resume_wake
