#pragma once
// The `report` verb: an agent's own state report sent to a running daemon,
// never waiting long and never failing a hook over an absent daemon.

#include <chrono>
#include <optional>

#include "base/result/result.h"
#include "cli/entry/entry.h"
#include "client/rpc/client.h"

namespace jiv::report_verb {

using client::call_running_within;

/// Runs `report` with the words after the verb; `--kind session` selects the session report.
int run_report_dispatch(entry::Words rest, const paths::AgentsHome& home);

/// Sends `agent.report` built from `words`; the verb's exit code.
int run_report(const std::vector<std::string>& words, const paths::AgentsHome& home);

}  // namespace jiv::report_verb
