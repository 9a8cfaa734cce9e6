#pragma once
// Whether a pane row's process is proven gone once its pane is: the evidence a
// stop refusal quotes and a removal acts on. Nothing here signals a process.

#include <string>
#include <variant>

#include "registry/state/registry_entry.h"

namespace jiv::pane_stop {

/// What the row's own process record proves.
struct PanePrecheck {
  enum class Kind {
    proven,      ///< the stop is proven; `text` is the evidence
    pid_runs,    ///< the row's pid is alive and provably its own
    unprovable,  ///< the stop cannot be proven; `text` says why
  } kind = Kind::unprovable;
  std::string text;
};

/// Judges the row's pid: no pid, a gone pid or a recycled one must be backed by
/// the harness session's holder before the stop counts as proven; a live pid of
/// the row's own start time still runs; any other live pid is not provably ours.
PanePrecheck precheck_pane_stop(const state::RegistryEntry& row);

}  // namespace jiv::pane_stop
