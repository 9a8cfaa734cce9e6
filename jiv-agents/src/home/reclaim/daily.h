#pragma once
// The daemon's once-a-day reclaim: the receipt's age says whether a day has
// passed since the last applied run; when it has, the lanes run applied and
// the run is journaled as `reclaim_sweep`.

#include <filesystem>

namespace jiv::reclaim {

/// True when the receipt is missing or unreadable, dated in the future, or more
/// than 86,400 whole seconds old.
bool daily_due(const std::filesystem::path& agents_home);

/// Runs the lanes applied (without the current directory's repository) when due.
void maybe_run_daily(const std::filesystem::path& agents_home);

}  // namespace jiv::reclaim
