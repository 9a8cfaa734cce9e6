#pragma once
// `jiv mux retire-session <session> --harness <name> --session-id <id> [--json]
// [--server S]`: asks one server to retire a harness session that ended for
// good (its worker panes closed, its members tombstoned) and prints its receipt.
// The exact selector is required; nothing is sent without both halves.

#include <span>
#include <string>

namespace jiv::mux_cli::retire_session {

/// The verb: 0 on a receipt, 1 when the server failed or could not be reached,
/// 2 on a usage refusal, 20 when no reply came in time.
int retire_session(std::span<const std::string> words);

}  // namespace jiv::mux_cli::retire_session
