#pragma once
// Ending the process behind a pane-hosted row with proof: its pane killed
// through the mux, then signals only to the process the row recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry/state/registry_entry.h"

namespace jiv::pane_stop {

/// One pane the mux reports.
struct PaneSighting {
  std::string session;
  uint64_t pane_id = 0;
  std::optional<uint32_t> child_pid;
};

/// The panes of `session` through `jiv mux pane ls --server <session> --json`;
/// a listing that fails yields none.
std::vector<PaneSighting> pane_list_via_jiv(const std::string& session);

/// How a pane process stop ended: `confirmed` only when the process is proven gone.
struct PaneStop {
  std::string detail;
  bool confirmed = false;
};

/// Stops the process of a pane-hosted row: the row's pid must be its own
/// recorded process; the pane that hosts it is killed, then the process is
/// waited for, and signalled (TERM, then KILL) only through a pidfd pinned on
/// its recorded start time. Every step is noted in the detail.
PaneStop stop_pane_process_confirmed(const state::RegistryEntry& row);

}  // namespace jiv::pane_stop
