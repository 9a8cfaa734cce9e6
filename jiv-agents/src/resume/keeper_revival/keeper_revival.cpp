/*
 * Brings a stopped agent back on a keeper process and makes its registry row live again. Under a
 * lock for that agent, it probes the socket for a keeper already there, launches one if nothing is
 * reachable, waits for it to answer with the right session and pid, and probes again later. Only
 * then is the row written, so a live row names a keeper that has answered. Until that write, a
 * failure after the launch stops the keeper before the claims are released. The exit code is 0 for
 * a live session, 13 for a refusal, and 1 for a failed launch, confirmation or message delivery.
 */
#include "resume/keeper_revival/keeper_revival.h"

#include <iostream>
#include <thread>

#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/convert/keeper_rebind.h"
#include "daemon/probes/host_probes.h"
#include "drivers/agy/agy_launch.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "mail/inject/transports.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::keeper_revival {

namespace fs = std::filesystem;
namespace hc = harness_capabilities;
using daemon::KeeperProbe;

namespace {

constexpr std::string_view kPrefix = "jiv agents resume: ";
constexpr std::chrono::milliseconds kProbeRead{2000};
constexpr std::chrono::milliseconds kConfirmGap{250};
// Longer than one whole revival (confirmation and child check), so a second
// resume of the row waits for the first to finish instead of racing it.
constexpr std::chrono::milliseconds kRevivalLockWait{60000};

std::string quoted_id(const std::optional<std::string>& id) { return text::debug_quoted(id.value_or("")); }

// A home without a parent serves as its own base, so the result is not an empty path.
fs::path socket_base(const fs::path& agents_home) {
  return agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
}

// The child command line: the resume words, the keeper posture's words, then the
// model flag of a keeper arm that takes one. A refusal comes back as its text.
Result<std::pair<std::vector<std::string>, std::string>, std::string> child_command(
    const Request& req, const state::RegistryEntry& row, const hc::HarnessContract& contract) {
  std::vector<std::string> argv = req.resume_argv;
  std::optional<std::string_view> mode;
  // The view points into the row's string, so the row must outlive its use in the posture call.
  if (row.requested_permission_mode) mode = *row.requested_permission_mode;
  auto posture = agy_launch::keeper_posture(req.harness, "thread", mode, false);
  if (!posture) return Err(posture.error().text);
  argv.insert(argv.end(), posture->tokens.begin(), posture->tokens.end());
  auto caps = contract.harness.find(req.harness);
  if (caps != contract.harness.end() && caps->second.keeper && caps->second.keeper->takes_model) {
    // The requested model wins over the recorded one: with "a" requested and "b" recorded the
    // child gets --model a. The recorded model is used only when no request is present, so a
    // request that is present but empty yields no flag.
    std::string model = row.requested_model ? *row.requested_model : row.model.value_or("");
    if (!model.empty()) {
      argv.emplace_back("--model");
      argv.push_back(std::move(model));
    }
  }
  return std::pair{std::move(argv), posture->effective};
}

// The row made a live thread row in one transaction: the refusal, or nothing once written.
std::optional<std::string> flip_row(const Request& req, const convert::keeper_rebind::RebindOutcome& outcome) {
  // The checks run inside the update because confirming the keeper takes seconds, and another
  // writer may have changed the row since it was first read.
  auto done = state::update_registry(paths::AgentsHome::at(req.agents_home).registry_json(),
                                     [&](state::Registry& r) -> std::optional<std::string> {
                                       for (auto& entry : r.agents) {
                                         if (entry.name != req.name) continue;
                                         // Tested before the session, so a live row is refused
                                         // even when it carries the very session being resumed.
                                         if (state::is_live(entry.status))
                                           return "the row is already live; the reconcile sweep owns liveness";
                                         // A row without a session id compares as empty text, so
                                         // it is refused when the request names a session.
                                         const std::string carried = entry.harness_session_id.value_or("");
                                         if (carried != req.session_id)
                                           return "the row now carries session " + text::debug_quoted(carried) +
                                                  ", not the resumed " + text::debug_quoted(req.session_id);
                                         entry.status = state::AgentStatus::Live;
                                         convert::keeper_rebind::flipped_row(entry, outcome);
                                         return std::nullopt;
                                       }
                                       return "row " + req.name + " is no longer in the registry";
                                     });
  // Two layers of result: the outer one is a failure of the update itself, the inner one a refusal
  // by the checks above. Both reach the caller as text.
  if (!done) return done.error().message();
  return *done;
}

}  // namespace

// Wires in the real process launch and stop, sleep, clock and claim release. The socket probes and
// registry updates are not seams: revive_with calls them directly.
Seams Seams::production() {
  Seams s;
  s.launch = launch_keeper;
  s.stop = terminate_keeper;
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.release = [](const Request& req) { resume_gate::release_revival_claims(req.session_id, req.reserved); };
  return s;
}

int revive(const Request& request) { return revive_with(request, Seams::production()); }

int revive_with(const Request& req, const Seams& seams) {
  const std::string& name = req.name;
  auto registry = registry_read::load(paths::AgentsHome::at(req.agents_home).registry_json());
  const state::RegistryEntry* found = nullptr;
  if (registry)
    for (const auto& r : registry->agents)
      if (r.name == name) {
        found = &r;
        break;
      }
  if (!found) {
    std::cerr << kPrefix << "row " << name << " is no longer in the registry\n";
    return 13;
  }
  // A copy, used only to compose the child command. It may be stale by the time the keeper is
  // confirmed, so flip_row looks the row up again by name.
  const state::RegistryEntry row = *found;
  const fs::path socket = convert::keeper_rebind::thread_socket_path(socket_base(req.agents_home), name);
  const fs::path log = req.agents_home / name / "keeper.log";
  // Prints the reason, releases the claims and hands back the exit code, so a caller can return it
  // directly. Once a keeper has been launched, it must be stopped before this is called.
  auto refuse = [&](int code, const std::string& line) {
    std::cerr << kPrefix << line << "\n";
    seams.release(req);
    return code;
  };

  auto contract = hc::packaged_cache().get();
  if (!contract) return refuse(13, "resume contract is unavailable: " + contract.error().message());
  auto child = child_command(req, row, contract->get());
  if (!child) return refuse(13, name + ": " + child.error());
  const auto& [child_argv, posture] = *child;

  // One revival of a row at a time: a second one waits here and then finds the
  // keeper the first started answering for the session.
  std::error_code ec;
  private_mode::create_private_directories(req.agents_home / name, ec);
  auto lock = file_lock::lock_exclusive(req.agents_home / name / "keeper-revival.lock", kRevivalLockWait);

  auto probed = daemon::probe_keeper_socket(socket, kProbeRead);
  switch (probed.kind) {
    case KeeperProbe::Kind::unreachable:
      // A Unix socket cannot be bound to a path that already exists, so a leftover file would
      // block the new keeper. A file that is already absent is no error here.
      fs::remove(socket, ec);
      break;
    case KeeperProbe::Kind::silent:
      return refuse(13,
                    name + ": the keeper at " + socket.string() +
                        " accepted the probe and stayed silent; silence never proves death, so nothing was launched");
    case KeeperProbe::Kind::answer: {
      auto parts = reply_parts(probed.info);
      // An answer without a session id does not match either, so it is refused and the keeper
      // there is left running.
      if (parts.session == std::optional<std::string>(req.session_id)) {
        std::cout << kPrefix << name << " is already live on its keeper at " << socket.string()
                  << "; nothing was launched\n";
        return 0;
      }
      return refuse(13, name + ": the keeper at " + socket.string() + " answers session " + quoted_id(parts.session) +
                            ", not the resumed " + quoted_id(req.session_id) + "; nothing was launched");
    }
  }

  LaunchSpec spec{keeper_argv(daemon::resolve_worker_bin(), socket, name, req.session_id, req.cwd, child_argv),
                  socket,
                  req.cwd,
                  log,
                  name,
                  req.harness,
                  req.session_id};
  auto launched = seams.launch(spec);
  if (!launched)
    return refuse(1, name + ": failed to launch the keeper on " + socket.string() + ": " + launched.error() + "; see " +
                         log.string());
  const Launched keeper = *launched;

  // Counted from after the launch, on a steady clock in production, so a change of the wall clock
  // neither shortens nor extends the wait.
  const auto deadline = seams.now() + kConfirmLimit;
  ReplyParts confirmed;
  for (;;) {
    // Unreachable and silent both mean not ready yet here, unlike in the probe before the launch,
    // because the new keeper may still be starting.
    auto answer = daemon::probe_keeper_socket(socket, kProbeRead);
    if (answer.kind == KeeperProbe::Kind::answer) {
      auto parts = reply_parts(answer.info);
      // The presence checks come first, so the values are dereferenced only when set. An answer
      // lacking a session or a pid is treated like one from a foreign keeper.
      if (!parts.session || !parts.keeper_pid || *parts.session != req.session_id) {
        seams.stop(keeper);
        return refuse(1, name + ": the keeper at " + socket.string() + " answered session " + quoted_id(parts.session) +
                             " pid " + (parts.keeper_pid ? std::to_string(*parts.keeper_pid) : "none") +
                             ", not this revival (pid " + std::to_string(keeper.pid) + "); see " + log.string());
      }
      // The session matches by now, so the pid tells whose keeper answered. If pid 500 was
      // launched, an answer from 500 confirms it, while one from 612 means another keeper holds
      // the session: 500 is stopped and the result is still success.
      if (*parts.keeper_pid == keeper.pid) {
        confirmed = parts;
        break;
      }
      // Another keeper serves the session; the one started here lost the socket
      // and must not go on hosting a second copy of the session.
      seams.stop(keeper);
      std::cout << kPrefix << name << " is live on its keeper at " << socket.string()
                << " (a concurrent resume revived it); nothing more was launched\n";
      return 0;
    }
    // Checked after the probe, so there is at least one attempt, and a probe that began before the
    // deadline is allowed to finish past it.
    if (seams.now() >= deadline) {
      seams.stop(keeper);
      return refuse(1, name + ": the keeper at " + socket.string() + " never answered Identify within " +
                           std::to_string(kConfirmLimit.count()) + "s; see " + log.string());
    }
    seams.sleep(kConfirmGap);
  }

  // An early answer proves only that the keeper is up, not that its child lasts. The pause gives a
  // child that fails at startup time to exit before the row is touched.
  seams.sleep(kChildCheck);
  // Only an unreachable socket counts as an exited child. A silent keeper passes, in line with the
  // rule that silence does not prove death.
  if (daemon::probe_keeper_socket(socket, kProbeRead).kind == KeeperProbe::Kind::unreachable) {
    // Read before the stop, so nothing the keeper logs while shutting down can replace the line
    // that explains the exit.
    const std::string line = last_line(log);
    seams.stop(keeper);
    append_resume_event(req.agents_home, "agent_resume_failed", name, req.harness, req.session_id, req.cwd, socket,
                        "keeper-child-exited");
    return refuse(1, name + ": the " + req.harness + " child exited within " + std::to_string(kChildCheck.count()) +
                         "s; the row is unchanged. Last keeper.log line: " + line);
  }

  convert::keeper_rebind::RebindOutcome outcome;
  // Stored with the pid so that a later process given the same pid can be told from this keeper.
  outcome.pid_start_time = process_proof::process_start_time(keeper.pid);
  outcome.socket_path = text::utf8_lossy(socket.string());
  outcome.session_id = req.session_id;
  outcome.pid = keeper.pid;
  // Zero stands for a keeper that reported no usable child pid.
  outcome.keeper_child_pid = confirmed.child_pid.value_or(0);
  // On a refusal the row does not point at this keeper, so leaving it running would leave a
  // process the registry does not know.
  if (auto refused = flip_row(req, outcome)) {
    seams.stop(keeper);
    return refuse(13, name + ": the keeper was stopped and the row left as the other writer left it: " + *refused);
  }
  // Released once the row is live and before the message is delivered, so a waiting resume is not
  // held up by the delivery attempts.
  if (lock) lock->release();
  append_resume_event(req.agents_home, "agent_resumed", name, req.harness, req.session_id, req.cwd, socket,
                      std::nullopt);
  std::cout << kPrefix << name << " is live on its keeper " << socket.string() << " (keeper pid " << keeper.pid
            << ", child pid " << outcome.keeper_child_pid << ", posture " << posture << "); jiv mux thread " << name
            << " opens a view\n";

  // From here on the session is live and stays so: a failed delivery returns 1 but neither stops
  // the keeper nor releases the claims.
  if (!req.message) return 0;
  const std::string body(text::trim(*req.message, text::Blanks::Unicode));
  // A message of nothing but blanks is empty after trimming and counts as no message, so it
  // succeeds without a delivery.
  if (body.empty()) return 0;
  mail_inject::DeliveryOptions options;
  // Forty attempts 250 ms apart give the revived session about ten seconds to start taking input:
  // 40 x 250 = 10000 ms.
  options.attempts = 40;
  options.interval = std::chrono::milliseconds(250);
  options.enter_delay = std::chrono::milliseconds(mail_inject::enter_delay_for_harness(req.harness));
  if (auto error = mail_inject::deliver_via_keeper_socket(req.session_id, body, options)) {
    std::cerr << kPrefix << "revived " << name << ", but the message was not delivered: " << *error
              << "; resend with jiv agents mail send " << name << "\n";
    return 1;
  }
  return 0;
}

}  // namespace jiv::keeper_revival
