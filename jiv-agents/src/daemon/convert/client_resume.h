#pragma once
// The "client-resume" route: a Claude session in a pane is stopped with proof and
// relaunched as a background session under its own account, found on the Claude
// roster and accepted by its session id; a failure after the stop rolls the row
// back to its pane shape, exited.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "drivers/claude/agents_listing.h"

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::daemon {
struct Ctx;
}
namespace jiv::protocol {
struct Request;
struct Response;
}
namespace jiv::pane_stop {
struct PaneStop;
}
namespace jiv::convert {
struct ConvertPlan;
}
namespace jiv::convert::server_resume {
struct RowSnapshot;
}

namespace jiv::convert::client_resume {

/// Whether the relaunched session may be taken as this session.
struct SameId {};
struct ChangedId {
  std::string previous, next;
};
struct RefusedId {
  std::string reason;
};
using IdVerdict = std::variant<SameId, ChangedId, RefusedId>;

/// The `--model`, `--effort`, `--add-dir` and `--permission-mode` flags of a live
/// argv with their values, as separate tokens, in order; everything else dropped.
std::vector<std::string> carried_flags(const std::vector<std::string>& argv);

/// `--bg --resume <session id>` and the carried tokens.
std::vector<std::string> resume_argv(const std::string& session_id, const std::vector<std::string>& carried);

/// The relaunched session in one roster read: the row on the previous id, else
/// the one row not on the before-list, else (an empty before-list) the only row.
std::optional<claude_roster::ClaudeAgentRow> relaunched_row(const std::vector<std::string>& known,
                                                            const std::vector<claude_roster::ClaudeAgentRow>& rows,
                                                            const std::string& previous);

/// Same when the reported id is the previous one; a new id only when authorised
/// and the row is not teamed; refused otherwise.
IdVerdict id_verdict(const std::string& previous, const std::optional<std::string>& reported, bool allow_new_id,
                     bool teamed);

/// The background-thread shape: substrate "thread", host mode "interactive", the
/// roster short id, no mux, the pid and its start time, the accepted session id.
void to_claude_thread(state::RegistryEntry& row, const std::string& short_id, std::optional<uint32_t> pid,
                      const std::string& session_id);

}  // namespace jiv::convert::client_resume

namespace jiv::daemon::convert {

/// The short ids of a roster snapshot, in roster order.
std::vector<std::string> roster_short_ids(const claude_roster::ClaudeAgentsSnapshot& snap);

/// The clock and roster the settling reads, so a test can drive its deadline.
struct SettleSeams {
  std::function<claude_roster::ClaudeAgentsSnapshot()> read_roster;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

/// Waits up to 20 s (a read every 500 ms) for the relaunched session to show on
/// the roster with a session id.
std::optional<claude_roster::ClaudeAgentRow> settle_roster(const std::vector<std::string>& known,
                                                           const std::string& session_id);

/// `settle_roster` through `seams`.
std::optional<claude_roster::ClaudeAgentRow> settle_roster_with(const std::vector<std::string>& known,
                                                                const std::string& session_id,
                                                                const SettleSeams& seams);

/// Puts the row back on its snapshot's shape as exited, journals the rollback and
/// words the answer's message.
std::string rolled_back(const Ctx& ctx, const std::filesystem::path& registry, const jiv::convert::ConvertPlan& plan,
                        const jiv::convert::server_resume::RowSnapshot& snapshot, const std::string& cause);

/// Ends a background session the route started and must not keep (`claude stop`, 15 s).
Result<void, std::string> stop_background_claude(const std::string& short_id,
                                                 const std::optional<std::filesystem::path>& config_dir);

/// What the route does outside the registry, so it can run against stand-ins.
struct ClientResumeSeams {
  std::function<std::vector<std::string>(uint32_t pid)> argv_of;
  std::function<claude_roster::ClaudeAgentsSnapshot()> read_roster;
  std::function<pane_stop::PaneStop(const state::RegistryEntry& row)> stop;
  /// Runs `claude` with the arguments in `cwd` under the configuration directory.
  std::function<Result<void, std::string>(const std::vector<std::string>& args, const std::string& cwd,
                                          const std::optional<std::filesystem::path>& config_dir)>
      relaunch;
  std::function<std::optional<claude_roster::ClaudeAgentRow>(const std::vector<std::string>& known,
                                                             const std::string& session_id)>
      settle;
  std::function<Result<void, std::string>(const std::string& short_id,
                                          const std::optional<std::filesystem::path>& config_dir)>
      stop_background;
};

/// The live argv of `/proc`, the union roster, the confirmed pane stop, the
/// bounded relaunch, the 20 s settling and the bounded `claude stop`.
ClientResumeSeams production_client_resume_seams();

/// `claude <args>` in `cwd`, 120 s bound: success, or why it failed.
Result<void, std::string> run_relaunch(const std::vector<std::string>& args, const std::string& cwd,
                                       const std::optional<std::filesystem::path>& config_dir);

/// The "client-resume" route with the production seams.
protocol::Response run_client_resume(const Ctx& ctx, const protocol::Request& req,
                                     const jiv::convert::ConvertPlan& plan, bool allow_new_id);

/// The route through `seams`.
protocol::Response run_client_resume_with(const Ctx& ctx, const protocol::Request& req,
                                          const jiv::convert::ConvertPlan& plan, bool allow_new_id,
                                          const ClientResumeSeams& seams);

}  // namespace jiv::daemon::convert
