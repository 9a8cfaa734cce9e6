#pragma once
// The routes that bring a Claude session back without handing the terminal to
// the harness: a message given to a working session, typed into an idle one over
// its control socket, or into a parked one after it was revived in the
// background; and the session claims that keep a second process from writing
// into one transcript at the same time.
//
// Exit codes: 0 delivered or reported, 1 a relaunch that could not run, 2 a
// message that cannot be wrapped, 3 a refused plan or launch account, 11 the
// session held by another writer, 12 the claim store failing, 16 nothing woken.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "resume/keeper/lane_heal.h"
#include "resume/routes/resume_gate.h"

namespace jiv::claude_roster {
struct ClaudeAgentsSnapshot;
}
namespace jiv::mail_inject {
struct DeliveryOptions;
}
namespace jiv::reentry {
struct ReentryPlan;
}
namespace jiv::bounded_cmd {
struct Command;
}

namespace jiv::resume_wake {

/// A route that may decline: not handled (the verb goes on), or the exit code.
struct RouteOutcome {
  bool handled = false;
  int code = 0;
  static RouteOutcome declined() { return {}; }
  static RouteOutcome exit(int c) { return {true, c}; }
};

/// Lower-case 8-4-4-4-12 hexadecimal.
bool is_uuid_shaped(std::string_view text);
/// The caller's session handle (the first 8 characters of its session id), else "jiv".
std::string parked_sender_name(const std::filesystem::path& agents_home);
/// The state with its first character upper-cased ("working" -> "Working").
std::string display_roster_state(std::string_view state);
/// events.jsonl beside the agents home (a bare "events.jsonl" when it has no parent).
std::filesystem::path events_journal(const std::filesystem::path& agents_home);

// ---- The Codex route and the viewport wake -------------------------------

/// A blocking sleep.
using Sleep = std::function<void(std::chrono::milliseconds)>;

/// The viewport's mux side: the pane-run launch and the new pane's screen.
class ViewportIo {
 public:
  virtual ~ViewportIo() = default;
  /// Runs the mux with `words`: its trimmed standard output, or why it failed.
  virtual Result<std::string, std::string> launch(const std::vector<std::string>& words) = 0;
  /// The pane's screen, lower-cased; empty when it cannot be read.
  virtual std::string screen(const std::string& session, const std::string& pane) = 0;
};

/// The mux reached through `jiv` (`scrape::jiv_bin`): a launch bounded at 30 s
/// (an expiry fails it), each screen read at 5 s.
class ShellViewportIo final : public ViewportIo {
 public:
  Result<std::string, std::string> launch(const std::vector<std::string>& words) override;
  std::string screen(const std::string& session, const std::string& pane) override;
};

/// What the Codex route and the viewport wake lean on; `production()` is the
/// running system (the app-server, the mux through `jiv`, real sleeps).
struct CodexSeams {
  /// The app-server answers, after one start when it did not.
  std::function<bool()> daemon_check;
  lane_heal::PaneProbe pane_probe;
  std::function<lane_heal::LoadedThreads()> loaded_threads;
  /// One thread delivery (handle, thread id, message, cwd, agents home): 0 or 16.
  std::function<int(const std::string&, const std::string&, const std::optional<std::string>&, const std::string&,
                    const std::filesystem::path&)>
      deliver;
  std::shared_ptr<ViewportIo> viewport;
  Sleep sleep;
  static CodexSeams production();
};

/// The Codex route's inputs, from the resume verb.
struct CodexInputs {
  json_text::Json row;
  std::string handle;     ///< as the user gave it
  std::string thread_id;  ///< the row's resume session id
  std::optional<std::string> message;
  std::string cwd;
  std::string agent_name;             ///< the row's name
  std::vector<std::string> identity;  ///< the resume's identity assignment words
  std::filesystem::path agents_home;
};

/// A Codex thread row gets the message over the app-server daemon; a Codex pane
/// row whose pane died with its thread still loaded gets it and a viewport pane;
/// every other row is declined.
RouteOutcome codex_resume_wake_route(const CodexInputs& in);
RouteOutcome codex_resume_wake_route_with(const CodexInputs& in, const CodexSeams& seams);

/// The message (or "continue") as a new turn of the thread: 0 with
/// `agent_resumed` journaled, or 16 with the reason on stderr.
int run_codex_thread_delivery(const std::string& handle, const std::string& thread_id,
                              const std::optional<std::string>& message, const std::string& cwd,
                              const std::filesystem::path& agents_home);

/// Delivers to the thread, then opens a viewport pane onto it in the recorded
/// mux session and rebinds the row to that pane; the row moves to the thread
/// lane when no viewport can be had. Every way after the delivery gives 0.
int wake_loaded_thread(const CodexInputs& in, const lane_heal::PaneRef& recorded);
int wake_loaded_thread_with(const CodexInputs& in, const lane_heal::PaneRef& recorded, const CodexSeams& seams);

/// Moves the thread's row to the thread lane through lane heal; a verdict other
/// than "rebound-thread" is printed and the row left as it stands.
void finish_on_the_thread_lane(const std::filesystem::path& agents_home, const std::string& thread_id);
void finish_on_the_thread_lane_with(const std::filesystem::path& agents_home, const std::string& thread_id,
                                    const CodexSeams& seams);

// ---- Session claims ------------------------------------------------------

/// Why a claim was not taken: 11 held by another holder, 12 the store failed.
/// The message has no trailing newline.
struct ClaimRefusal {
  int code = 0;
  std::string message;
};

/// Takes `key` for "resume:{pid}" (reason "interactive resume single-writer");
/// nothing when this process holds it now. The claim is never released here.
std::optional<ClaimRefusal> acquire_named_session_claim(std::string_view key, std::string_view name,
                                                        const std::optional<std::filesystem::path>& claims_root = {});
/// The claim "session:{session_id}", named by the session id.
std::optional<ClaimRefusal> acquire_resume_session_claim(std::string_view session_id,
                                                         const std::optional<std::filesystem::path>& claims_root = {});

// ---- Delivery into a Claude session --------------------------------------

/// A claimed control-socket delivery's result.
struct DeliveryOutcome {
  enum class Kind { Delivered, NotDelivered, ClaimRefused } kind = Kind::NotDelivered;
  std::string reason;    ///< NotDelivered: the transport's word
  ClaimRefusal refusal;  ///< ClaimRefused
};

/// One control-socket delivery: nothing on success, else the reason word.
using ControlSockDeliver = std::function<std::optional<std::string>(const std::string& session, std::string_view body,
                                                                    const mail_inject::DeliveryOptions& options)>;

/// Parked variant: claims "resume-attach:{short_id}", delivers over the default
/// daemon (once more after a second when a revived session was not attachable
/// yet), journals "agent_resumed" and prints the success line on stderr.
DeliveryOutcome deliver_after_claim_with(const std::filesystem::path& agents_home, const std::string& name,
                                         const std::string& harness, const std::string& cwd,
                                         const std::string& short_id, const std::string& session_uuid,
                                         const std::string& container, bool revived);
/// The parked variant over its transport and sleep.
DeliveryOutcome deliver_parked_with(const std::filesystem::path& agents_home, const std::string& name,
                                    const std::string& harness, const std::string& cwd, const std::string& short_id,
                                    const std::string& session_uuid, const std::string& container, bool revived,
                                    const ControlSockDeliver& deliver, const Sleep& sleep);
/// Live variant: through the given daemon and projects directories, no retry;
/// the success line "{handle} ({short_id}): {display_state} -> delivered" on stdout.
DeliveryOutcome deliver_after_claim_with(const std::filesystem::path& agents_home, const std::string& handle,
                                         const std::string& cwd, const std::string& short_id,
                                         const std::string& session_uuid, const std::string& container,
                                         const std::string& display_state, const std::filesystem::path& daemon_dir,
                                         const std::filesystem::path& projects_dir);

/// What one run of a child left: exit code (1 for a signal or a start failure).
struct ChildRun {
  int code = 0;
  std::string out;
  std::string err;
};
/// Runs an argv (program word first) to completion, capturing both streams.
using MailRunner = std::function<ChildRun(const std::vector<std::string>& argv)>;
/// The production runner: the program through the search path, stdin from the null device.
ChildRun claude_live_mail_runner(const std::vector<std::string>& argv);

/// Hands `message` to `jiv agents mail send` (`scrape::jiv_bin`) for a session in
/// the middle of a turn; prints its own lines and returns the exit code.
int deliver_working_mail(const std::string& handle, const std::string& short_id, const std::string& message,
                         const std::optional<std::string>& from_name, const MailRunner& runner);
int deliver_working_mail(const std::string& handle, const std::string& short_id, const std::string& message,
                         const std::optional<std::string>& from_name);

// ---- The live and parked Claude routes -----------------------------------

/// The resume gate's verdict: the code counts only when refused.
using GateVerdict = resume_gate::Verdict;
/// The node holder check and reserve (agents home, agent name, session id).
using ResumeGate =
    std::function<GateVerdict(const std::filesystem::path&, const std::string& name, const std::string& session_id)>;
/// The Claude roster of one config dir (none: the default one).
using RosterReader =
    std::function<claude_roster::ClaudeAgentsSnapshot(const std::optional<std::filesystem::path>& config_dir)>;
/// The re-entry plan of a resume (registry, agent name, working directory).
using PlanResolver = std::function<Result<reentry::ReentryPlan, std::string>(
    const std::filesystem::path& registry, const std::string& name, const std::string& cwd)>;
/// Runs a command with the terminal's streams and waits: the exit code, "signal"
/// as nothing, or the start error.
struct WaitedRun {
  std::optional<int> code;  ///< none when a signal ended it
};
using CommandRunner = std::function<Result<WaitedRun, std::string>(const bounded_cmd::Command& cmd)>;
/// The production runner: the command's environment changes and directory, this
/// process's standard streams.
Result<WaitedRun, std::string> run_waited(const bounded_cmd::Command& cmd);

/// What the Claude routes lean on; `production()` is the running system.
struct RouteSeams {
  RosterReader roster;
  MailRunner mail;
  ResumeGate gate;
  std::function<bool(const std::string& session_id)> daemon_has_worker;
  PlanResolver plan;
  std::function<void(const reentry::ReentryPlan& plan)> guard_supervisor;
  CommandRunner run;
  ControlSockDeliver deliver;  ///< the parked route's default-daemon transport
  Sleep sleep;
  /// Gives back this process's claim on the session and the node reservations a
  /// gate took; none: nothing to give back.
  std::function<void(const std::string& session_id, const resume_gate::Reservation& reserved)> release;
  static RouteSeams production();
};

/// The live route's inputs, from the resume verb.
struct LiveInputs {
  json_text::Json row;
  std::string handle;      ///< as the user gave it
  std::string agent_name;  ///< the row's name, else the handle
  std::string cwd;
  std::optional<std::string> message;
  bool message_already_queued = false;
  std::optional<std::string> from_name;
  const reentry::ReentryPlan* plan = nullptr;
  std::filesystem::path agents_home;
};

/// A background Claude row: asks the roster what the session does and reports,
/// mails, types into it or relaunches its transcript on a thread. Always handles.
int claude_live_route(const LiveInputs& in);
/// The same over a roster reader and a mail runner.
int claude_live_route_with(const LiveInputs& in, const RosterReader& roster, const MailRunner& mail);
/// The same over every seam.
int claude_live_route_seams(const LiveInputs& in, const RouteSeams& seams);
/// Prints the no-live-process report with the by-hand relaunch line.
void live_claude_missing_row(const std::string& handle, const std::string& short_id, const std::string& session_id,
                             const std::string& cwd, const std::string& reason);

/// The parked route's inputs.
struct ParkedInputs {
  std::string harness;
  json_text::Json row;
  std::string handle;
  std::string agent_name;
  std::string cwd;
  std::optional<std::string> message;
  std::filesystem::path agents_home;
};

/// A finished (done, failed, blocked, stopped) Claude background session given a
/// message: revived in the background when the daemon no longer hosts it, then
/// delivered to. Declines every other row.
RouteOutcome parked_claude_route(const ParkedInputs& in);
RouteOutcome parked_claude_route_with(const ParkedInputs& in, const RouteSeams& seams);
/// Revives the session: nothing once the daemon roster lists it, else the exit code.
std::optional<int> revive_parked_claude_session(const ParkedInputs& in, const std::string& short_id,
                                                const std::string& session_uuid, const RouteSeams& seams);
/// True when the default daemon roster has a worker for the id; false when it cannot be read.
bool daemon_roster_has_worker(const std::string& session_id);

// ---- Respawn, confirmation and delivery ----------------------------------

/// The session's truth word (`truth_probe::family1_truth_state`), or none.
using TruthReader = std::function<std::optional<std::string>(const std::string& session_id)>;

/// The hexadecimal digits right after "started a copy as " in `text` (either case).
std::string copy_short_from_notice(std::string_view text);

/// Runs the plan's "respawn" or "bg-resume" command, proves the same session
/// came back (its job state advanced, no copy started) and is live (truth or the
/// roster), then flips its registry row to live and journals `event_type`.
/// `verb` ("resume" or "recover") names the verb in every line it prints.
int run_and_confirm_respawn(const reentry::ReentryPlan& plan, const std::string& name, const std::string& verb,
                            const std::string& event_type, const std::filesystem::path& agents_home);
/// The same over its truth reader, its sleep and its roster reader.
int run_and_confirm_respawn_with_truth(const reentry::ReentryPlan& plan, const std::string& name,
                                       const std::string& verb, const std::string& event_type,
                                       const std::filesystem::path& agents_home, const TruthReader& truth,
                                       const Sleep& sleep, const RosterReader& roster);

/// The respawn of the resume verb, then `message` delivered into the session.
int respawn_and_deliver(const reentry::ReentryPlan& plan, const std::string& name,
                        const std::optional<std::string>& message, const std::filesystem::path& agents_home);
/// The same with the respawn (`confirm`), the transport and the sleep given.
int respawn_and_deliver_with(const reentry::ReentryPlan& plan, const std::string& name,
                             const std::optional<std::string>& message, const std::filesystem::path& agents_home,
                             const std::function<int()>& confirm, const ControlSockDeliver& deliver,
                             const Sleep& sleep);

}  // namespace jiv::resume_wake
