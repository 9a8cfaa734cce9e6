/*
 * Explains to the caller why a pane agent was not stopped. The pane is probed first, and only when
 * it is gone is the row's process examined. Both findings then select one sentence, which names
 * the command that does apply. Nothing here kills a pane or changes the registry.
 */
#include "daemon/stop/stop_refusal_detail.h"

#include <fmt/format.h>

#include "daemon/blocking/blocking_bound.h"

namespace jiv::daemon::stop_refusal_detail {

PaneVerdict pane_verdict(const state::RegistryEntry& row) { return pane_verdict_with(row, run_mux_pane_probe); }

// The probe is a plain function pointer, so a substitute cannot capture state. Both checks are run
// through `off_executor`, one after the other, since the second depends on the first.
PaneVerdict pane_verdict_with(const state::RegistryEntry& row, PaneProbe (*probe)(const std::string&, uint64_t)) {
  if (!row.mux) return {};
  PaneVerdict v;
  v.probe = blocking_bound::off_executor([&] { return probe(row.mux->session, row.mux->pane_id); });
  // A present or unknown pane leads to the advice to kill it whatever the process does, so the
  // precheck would add nothing there.
  if (v.probe == PaneProbe::absent) {
    state::RegistryEntry copy = row;
    v.precheck = blocking_bound::off_executor([&] { return pane_stop::precheck_pane_stop(copy); });
  }
  return v;
}

std::string pane_row_refusal(const std::string& name, const std::string& session, uint64_t pane_id, PaneProbe probe,
                             const std::optional<pane_stop::PanePrecheck>& precheck) {
  using K = pane_stop::PanePrecheck::Kind;
  // An absent pane without a precheck falls through to the kill advice at the end, as do present
  // and unknown. For session "main" and pane 3 that advice names `main:3`.
  if (probe == PaneProbe::absent && precheck) {
    switch (precheck->kind) {
      case K::already_stopped:
        return fmt::format(
            "agent {} is a pane worker; `stop` reaches no pane. Its pane {}:{} is already gone and the stop is "
            "proven: {}. Clear the row with `jiv agents rm {}`.",
            name, session, pane_id, precheck->detail, name);
      case K::stoppable:
        return fmt::format(
            "agent {} is a pane worker; `stop` reaches no pane. Its pane {}:{} is already gone, but its pid still "
            "runs, so the stop is not proven. `jiv agents rm {}` signals that pid only for a row whose substrate is "
            "pane, and only when it can prove the process is this row's; check the pid before you clear the row.",
            name, session, pane_id, name);
      case K::refused:
        return fmt::format(
            "agent {} is a pane worker; `stop` reaches no pane. Its pane {}:{} is already gone, but the stop cannot "
            "be proven: {}. `jiv agents rm {}` refuses on that same reading until it changes.",
            name, session, pane_id, precheck->detail, name);
    }
  }
  return fmt::format(
      "agent {} is a pane worker; `stop` reaches no pane and would report a stop it did not perform. Kill the pane: "
      "`jiv mux pane kill {}:{}`. The registry row survives that; clear it with `jiv agents rm {}`.",
      name, session, pane_id, name);
}

}  // namespace jiv::daemon::stop_refusal_detail
