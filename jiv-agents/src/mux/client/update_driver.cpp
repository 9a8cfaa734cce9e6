/*
 * Turns request flags in the view's aux state into background tasks; a request is cleared and its
 * running flag set before the task is spawned, so a later turn cannot start a second beside it.
 */
#include "mux/client/update_driver.h"

#include <utility>

#include "mux/client/update_probe.h"
#include "mux/view/view.h"

namespace jiv::client::update_menu {

UpdateWork real_update_work() {
  return UpdateWork{[] { return probe_update(); },
                    [](bool via_brew, const release_check::Sender& send) {
                      release_check::run_upgrade_verb(via_brew, send);
                    }};
}

void kick_upgrade(const release_check::Sender& verdicts, bool via_brew, const UpdateWork& work) {
  work.upgrade(via_brew, verdicts);
}

void pump_wants(View& v, const ProbeSender& probes, const release_check::Sender& verdicts, const Spawn& spawn,
                const UpdateWork& work) {
  AuxState& a = v.aux;
  if (a.update_check_wanted && !a.update_probing) {
    a.update_check_wanted = false;
    a.update_probing = true;
    // Captures copies, because the task may outlive this call and the references passed to it.
    spawn([probes, probe = work.probe] { (void)probes(probe()); });
  }
  if (a.pending_upgrade && !a.upgrade_running) {
    // Takes the value and clears the request in one step; false is a request too, for uv.
    const bool via_brew = *std::exchange(a.pending_upgrade, std::nullopt);
    a.upgrade_running = true;
    spawn([verdicts, via_brew, work] { kick_upgrade(verdicts, via_brew, work); });
  }
}

void land_probe(View& v, UpdateProbe probe, const std::optional<std::string>& backlog_key) {
  v.aux.update_probing = false;
  v.aux.last_update_probe = std::move(probe);
  refresh_open_sideline_menu(v, backlog_key);
}

}  // namespace jiv::client::update_menu
