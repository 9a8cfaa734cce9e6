#pragma once
// Why a stop reaches no pane: the verdict on a pane row's pane, and the
// sentence that says what was found and what to do instead.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/probes/host_probes.h"
#include "registry/row/registry_entry.h"
#include "resume/pane_stop/stop_target.h"

namespace jiv::daemon::stop_refusal_detail {

/// The pane probe and, exactly when the pane is absent, the row's precheck.
struct PaneVerdict {
  PaneProbe probe = PaneProbe::unknown;
  std::optional<pane_stop::PanePrecheck> precheck;
};

/// Probes the row's pane (unknown without one, and nothing runs).
PaneVerdict pane_verdict(const state::RegistryEntry& row);

/// As `pane_verdict` with the pane probe supplied.
PaneVerdict pane_verdict_with(const state::RegistryEntry& row, PaneProbe (*probe)(const std::string&, uint64_t));

/// The refusal text for a pane row.
std::string pane_row_refusal(const std::string& name, const std::string& session, uint64_t pane_id, PaneProbe probe,
                             const std::optional<pane_stop::PanePrecheck>& precheck);

}  // namespace jiv::daemon::stop_refusal_detail
