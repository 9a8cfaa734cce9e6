#include "daemon/probes/pane_precheck.h"

#include <fmt/format.h>

#include "daemon/context/registry_access.h"
#include "os/process_proof/process_proof.h"

namespace jiv::pane_stop {

namespace {

// Who holds the harness session now. No harness has a session-holder reader in
// this daemon yet, so the answer is always unknown and a pane row's stop is
// never taken as proven on the pid evidence alone.
std::string holder_unknown_reason(const state::RegistryEntry& row) {
  return "no session-holder reader for harness " + daemon::effective_harness(row);
}

PanePrecheck ask_holder(const state::RegistryEntry& row, const std::string& reason) {
  return {PanePrecheck::Kind::unprovable,
          fmt::format("{}; {}; the pid evidence alone does not prove the harness session stopped", reason,
                      holder_unknown_reason(row))};
}

}  // namespace

PanePrecheck precheck_pane_stop(const state::RegistryEntry& row) {
  if (!row.pid) return ask_holder(row, "pane row carries no verified pid");
  uint32_t pid = *row.pid;
  if (process_proof::roster_death::pid_is_gone(pid)) return ask_holder(row, fmt::format("pid {} is gone (ESRCH)", pid));
  auto current = process_proof::process_start_time(pid);
  if (current && row.pid_start_time && !process_proof::same_start_time(*row.pid_start_time, *current))
    return ask_holder(
        row, fmt::format("pid {} was recycled (start time {} != recorded {})", pid, *current, *row.pid_start_time));
  if (row.pid_start_time && current && process_proof::pid_is_ours(pid, row.pid_start_time))
    return {PanePrecheck::Kind::pid_runs, {}};
  return {PanePrecheck::Kind::unprovable,
          fmt::format("pid {} is alive and not provably ours (unsignalable, or its start time is unreadable); the "
                      "stop cannot be proven",
                      pid)};
}

}  // namespace jiv::pane_stop
