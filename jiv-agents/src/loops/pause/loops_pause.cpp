#include "loops/pause/loops_pause.h"

#include "fleet/incident/fleet_incident.h"
#include "fleet/test_run/build_wait.h"
#include "home/paths/paths.h"
#include "loops/pause/pause_state.h"

namespace jiv::loops_pause {

namespace fs = std::filesystem;

std::optional<fs::path> sentinel_path() {
  // The user's own home, never a shared directory: a sentinel anyone could plant
  // would let any local user pause (or fail closed) this user's loops.
  auto home = paths::user_home();
  if (!home) return std::nullopt;
  return *home / ".jiv" / "loops-paused.json";
}

std::optional<std::string> pause_message(const Subject& subject) {
  fleet_incident::Subject who;
  who.session_ids = subject.identities;
  who.node = subject.node;
  who.territory = subject.territory;
  who.cwd = subject.cwd.string();
  auto verdict = fleet_incident::verdict_for_subject_at(paths::AgentsHome::from_env(), "loops", who);
  DispatchPause d = combine(read_state(), std::move(verdict));
  if (d.kind != DispatchPause::Kind::Clear) return d.detail();
  return test_run::build_hold_message(subject.cwd);
}

}  // namespace jiv::loops_pause
