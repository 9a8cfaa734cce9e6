/*
 * Takes the first evidence that settles the question: stored status, then a live inside-leg
 * report, then the recorded pid. A terminal status therefore wins even while the process still
 * exists.
 */
#include "registry/state/row_verdict.h"

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/registry_entry.h"

namespace jiv::row_verdict {

Verdict jiv_verdict(const state::RegistryEntry& row) {
  if (state::is_terminal(row.status))
    return {Kind::Dead, fmt::format("registry status {}", state::status_name(row.status))};
  if (row.inside_leg && row.inside_leg->is_live_at(time_text::now_epoch_secs())) return {Kind::Live, "inside_leg"};
  if (row.pid) {
    int32_t pid = static_cast<int32_t>(*row.pid);
    // Signal 0 delivers nothing and only probes. Failing with EPERM means the process exists, so
    // ESRCH alone counts as gone.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
      return {Kind::Dead, fmt::format("pid {} is gone (ESRCH)", *row.pid)};
    return {Kind::Live, "pid"};
  }
  return {Kind::Unknown, "no terminal status, no live inside-leg report, no recorded pid"};
}

}  // namespace jiv::row_verdict
