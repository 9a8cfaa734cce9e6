#pragma once
// The registry side of moving a keeper-held session onto the thread lane: where
// the thread's control socket lives and how the row is rewritten to describe it.
// Pure: no file or process is touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::convert {
struct ConvertPlan;
}

namespace jiv::convert::keeper_rebind {

/// What a finished rebind found.
struct RebindOutcome {
  std::optional<uint64_t> pid_start_time;  ///< microseconds since the epoch
  std::string socket_path;
  uint32_t pid = 0;
  uint32_t keeper_child_pid = 0;
  std::string session_id;  ///< what the keeper's child argv names
};

/// Asks the mux to hand a pane's keeper socket over to `target` and let the pane go.
using HandOffOp = std::function<Result<void, std::string>(const std::string& session, uint64_t pane_id,
                                                          const std::string& target)>;

/// Hands a keeper-hosted plan's socket to `target` through `op`; a plan whose
/// pane has no keeper is refused with "{name} is not keeper-hosted; ...".
Result<void, std::string> hand_off(const ConvertPlan& plan, const std::filesystem::path& target, const HandOffOp& op);

/// `jiv mux pane kill --server S N --hand-off-to TARGET`: success on exit 0, else
/// "mux pane kill --hand-off-to refused: {stderr}" or the run's own error.
Result<void, std::string> run_mux_hand_off(const std::string& session, uint64_t pane_id, const std::string& target);

/// Proves that the keeper answering at `socket` holds the plan's child and
/// session: the outcome, or why it does not.
Result<RebindOutcome, std::string> verify_moved(const ConvertPlan& plan, const json_text::Json& answer,
                                                const std::string& socket);

/// `<base>/mux/threads/<name>.sock`; the name is used as given.
std::filesystem::path thread_socket_path(const std::filesystem::path& base, const std::string& name);

/// Rewrites the row to the thread shape: substrate "thread", no mux, the
/// outcome's socket, start time (cleared when it has none), pid and keeper child,
/// host mode "interactive". Nothing else changes; the status is the caller's.
void flipped_row(state::RegistryEntry& row, const RebindOutcome& outcome);

}  // namespace jiv::convert::keeper_rebind

namespace jiv::daemon {
struct Ctx;
}
namespace jiv::protocol {
struct Request;
struct Response;
}

namespace jiv::daemon::convert {

/// The "keeper-rebind" route: hand the socket off (unless already done), probe it,
/// prove the same session and child, flip the row. No rollback: nothing is stopped.
protocol::Response run_keeper_rebind(const Ctx& ctx, const protocol::Request& req, const jiv::convert::ConvertPlan& plan);

}  // namespace jiv::daemon::convert
