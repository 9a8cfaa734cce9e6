#pragma once
// A headless Codex agent for exactly one exchange: one `codex exec` create
// under the agent's lock, a registry row for as long as the exchange lasts,
// its events, and the row removed again once the reply is in.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drivers/claude/ask_outcome.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::harness_daemon {
struct DaemonReceipt;
}

namespace jiv::codex_ask {

/// The one exchange; its reply is the standard output, exit 0 even when the
/// child exited non-zero after replying.
claude_ask::AskOutcome dispatch_codex_once(
    const paths::AgentsHome& home, const std::string& name, const std::string& message, const std::string& from_name,
    const std::filesystem::path& work_dir, bool yolo, std::optional<std::chrono::seconds> timeout,
    const std::optional<std::string>& model, const std::optional<std::string>& effort,
    const std::optional<std::string>& add_dir, const std::vector<std::string>& harness_args);

/// On a successful outcome, adds the shared daemon's receipt line to its standard error.
void append_daemon_receipt(claude_ask::AskOutcome& out, const harness_daemon::DaemonReceipt& receipt);

}  // namespace jiv::codex_ask
