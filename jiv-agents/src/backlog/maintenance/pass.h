#pragma once
// `jiv backlog maintain`: one budgeted pass over the backlog's rows, its legs in
// a fixed order, the one guarded write under --apply, the validity leg, the
// history entry and the summary or receipt.

#include <string>
#include <vector>

#include "backlog/maintenance/settings.h"

namespace jiv::backlog::maintenance {

/// The pass; returns the exit code (0, 1 refused or failed, 4 over budget).
int run_pass(const Flags& flags, const Settings& settings, const Seams& seams, const Out& out);

/// The seams bound to the live claims, the journals, the repository of a
/// directory and the worker roster.
Seams default_seams();

/// The verb: the words after `maintain`; returns the exit code.
int run_maintain(const std::vector<std::string>& args);

}  // namespace jiv::backlog::maintenance
