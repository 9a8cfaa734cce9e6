#pragma once
// An ask of a running Claude background worker: one message delivered into the
// worker's messaging socket (or typed through the supervisor's control socket
// when the session record has none that answers), then the job's files polled
// until a turn newer than the one seen before sending has ended.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"
#include "drivers/claude/claude_home.h"
#include "home/paths/paths.h"

namespace jiv::state {
struct Registry;
}

namespace jiv::claude_ask {

/// Where a background job's session is reached, from its session record.
struct SessionLocator {
  std::string short_id;
  std::filesystem::path messaging_socket_path;
  std::filesystem::path job_dir;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::int64_t pid = 0;  ///< the record file's name
};

/// The outside services an ask leans on, replaceable in tests.
struct AskServices {
  /// The session truth probe's state word for an id, or nothing when it has no answer.
  std::function<std::optional<std::string>(const std::string& id)> truth_state;
  /// Types `text` into job `short_id` through the supervisor's control socket and
  /// submits it; nothing on success, else a failure word.
  std::function<std::optional<std::string>(const std::string& short_id, const std::string& text, int attempts,
                                           std::chrono::milliseconds interval, std::chrono::milliseconds enter_delay)>
      deliver_via_control_sock;
  /// The services this build has.
  static AskServices standard();
};

/// The session truth probe's liveness state of an id, or nothing when it has no answer.
using TruthStateFn = std::optional<std::string> (*)(const std::string& id);
/// Installs the probe `standard` asks; the probe lies above this driver, so the
/// programs hand it down at start. Without one nothing answers.
void set_truth_state(TruthStateFn probe);

/// The mail transport's typed delivery through the supervisor's control socket:
/// nothing once the transcript shows the text, else the delivery's failure word.
using ControlSockDeliveryFn = std::optional<std::string> (*)(const std::string& short_id, const std::string& text,
                                                             int attempts, std::chrono::milliseconds interval,
                                                             std::chrono::milliseconds enter_delay);
/// Installs the delivery `standard` types with; the transport lies above this
/// driver, so the programs hand it down at start. Without one nothing is typed.
void set_control_sock_delivery(ControlSockDeliveryFn deliver);

/// The ask timings.
struct AskTimings {
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds poll_interval{500};
};

/// `agent.ask`: an exit code when this is a Claude ask (after printing its outcome), else nothing.
std::optional<int> maybe_run_claude_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                        const std::string& name);

/// `maybe_run_claude_ask` deciding on a registry the caller has already read.
std::optional<int> claude_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                   const json_text::Json& params, const std::string& name);

/// The ask of `name`: lock, registry, delivery, reply wait, registry update, journal.
AskOutcome dispatch_claude_ask(const paths::AgentsHome& home, const ClaudeHome& claude, const std::string& name,
                               const std::string& message, const std::string& from_name,
                               std::optional<std::uint64_t> timeout_secs, const AskServices& services);

/// Finds the route, delivers and waits; the reply text.
Result<std::string, AskError> ask_followup(const ClaudeHome& claude, const std::string& short_id,
                                           const std::string& message, const std::string& from_name,
                                           const AskTimings& timings,
                                           const std::optional<std::filesystem::path>& job_dir_override,
                                           const AskServices& services);

/// The first "bg" session record of the job with a messaging socket.
std::optional<SessionLocator> locate_session(const ClaudeHome& claude, const std::string& short_id);

/// Delivery through the supervisor's control socket, then the reply wait.
Result<std::string, AskError> ask_via_control_sock(const std::string& short_id, const std::string& message,
                                                   const std::string& from_name, const AskTimings& timings,
                                                   const std::filesystem::path& job_dir, const AskServices& services);

/// Polls the job's state.json until a terminal state newer than `baseline`.
Result<std::string, AskError> wait_for_reply(const std::filesystem::path& job_dir,
                                             const std::optional<std::string>& baseline, std::uint64_t offset,
                                             const AskTimings& timings, const std::string& short_id);

/// The `text` of the terminal timeline lines after `offset`, concatenated.
std::string read_timeline_tail(const std::filesystem::path& job_dir, std::uint64_t offset);

}  // namespace jiv::claude_ask
