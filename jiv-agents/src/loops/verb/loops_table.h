#pragma once
// `jiv-agents loops table`: one status line per scheduled loop, read from the
// live journals, then the launchd labels; exit 1 when a loop reads red, so the
// table serves as a health check. `--json` prints the same as one object (and
// wins over `--markdown`); `--markdown` prints the reference document of the
// scheduled loops.

#include <optional>
#include <string>
#include <vector>

#include "loops/tick_ledger/arms.h"
#include "loops/tick_ledger/journal_read.h"

namespace jiv::loops_verb {

/// Whether an arm reads red: on, not starved, not waiting on its upstream, and stale or failing.
bool reads_red(const tick_ledger::ArmStatus& status);

/// The plain form of the statuses and the launchd fold.
std::string plain_table(const std::vector<tick_ledger::ArmStatus>& statuses,
                        const std::optional<tick_ledger::LaunchdFold>& fold);
/// The JSON form: arms, launchd, any_red.
std::string json_table(const std::vector<tick_ledger::ArmStatus>& statuses,
                       const std::optional<tick_ledger::LaunchdFold>& fold);
/// The reference document of the scheduled loops; its last paragraph follows the fold.
std::string markdown_table(const std::optional<tick_ledger::LaunchdFold>& fold);

/// Prints the chosen form over the live journals; the exit code.
int run_loops_table(bool json, bool markdown);

}  // namespace jiv::loops_verb
