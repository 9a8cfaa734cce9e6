#pragma once
// The "server-resume" route: a Codex session running in a pane is stopped with
// proof and resumed as a thread the daemon holds through the shared app-server;
// a refused resume puts the row back on its pane shape, marked exited.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::daemon {
struct Ctx;
}
namespace jiv::protocol {
struct Request;
struct Response;
}
namespace jiv::lanes {
class CodexThreadActor;
}
namespace jiv::pane_stop {
struct PaneStop;
}
namespace jiv::convert {
struct ConvertPlan;
}

namespace jiv::convert::server_resume {

/// The six row fields a move off the pane changes, as they stood before it.
struct RowSnapshot {
  std::optional<uint64_t> pid_start_time;
  std::string short_id;
  std::optional<std::string> substrate;
  std::optional<std::string> host_mode;
  std::optional<state::MuxRef> mux;
  std::optional<uint32_t> pid;

  /// Copies of the row's six fields.
  static RowSnapshot of(const state::RegistryEntry& row);
  /// Writes the six fields back onto `row`, an absent value as absent; nothing else.
  void restore(state::RegistryEntry& row) const;
};

/// Gives the row the Codex thread shape: substrate "thread", host mode
/// "interactive", no short id, mux, pid or start time. Nothing else changes.
void to_codex_thread(state::RegistryEntry& row);

}  // namespace jiv::convert::server_resume

namespace jiv::daemon::convert {

/// What the route does to processes and the app-server, so it can run against stand-ins.
struct ServerResumeSeams {
  /// Stops the pane child of the row with proof.
  std::function<pane_stop::PaneStop(const state::RegistryEntry& row)> stop;
  /// Resumes the row's session as a held Codex thread, or the refusal text.
  std::function<Result<std::shared_ptr<lanes::CodexThreadActor>, std::string>(const Ctx& ctx,
                                                                               const state::RegistryEntry& row)>
      resume;
};

/// The confirmed pane stop and the daemon's Codex thread resume.
ServerResumeSeams production_server_resume_seams();

/// The "server-resume" route with the production seams.
protocol::Response run_server_resume(const Ctx& ctx, const protocol::Request& req,
                                     const jiv::convert::ConvertPlan& plan);

/// The route with `seams`.
protocol::Response run_server_resume_with(const Ctx& ctx, const protocol::Request& req,
                                          const jiv::convert::ConvertPlan& plan, const ServerResumeSeams& seams);

}  // namespace jiv::daemon::convert
