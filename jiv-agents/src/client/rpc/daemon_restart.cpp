/*
 * Stops or replaces the running daemon and judges whether it matches the program on disk. A status
 * answer or the lock file yields a pid and, where recorded, a start time; that pair is checked
 * against the process table, then signalled, then watched until the process is gone. A restart
 * next waits for the singleton lock to clear or for another daemon to answer, and starts one
 * itself only in the first case, so the order of the steps matters. Failures travel up as
 * RestartError values.
 */
#include "client/rpc/daemon_restart.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "os/process_proof/process_proof.h"
#include "registry/state/decode.h"

namespace jiv::client {

namespace fs = std::filesystem;
using Json = json_text::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both polite paths, restart and stop, wait this long after SIGTERM; the escalation note prints
// the same count, so text and behaviour change together.
constexpr auto kPoliteGrace = 30s;
constexpr auto kStartFreshBudget = 60s;
constexpr auto kStartFreshRetry = 25ms;
constexpr auto kLockPoll = 100ms;
// Caps one status question inside the lock wait, so a daemon that accepts but does not answer
// cannot use up the whole budget in a single call.
constexpr auto kPidReadBound = 2s;

// The pointer returned points into the argument, so the answer must outlive it. A result that is
// no object, or whose "daemon" is missing or no object, gives null, which unsigned_at accepts.
const Json* daemon_object(const Json& result) {
  if (!result.is_object()) return nullptr;
  auto it = result.find("daemon");
  if (it == result.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Takes null so that it can be chained onto daemon_object. Signed and unsigned storage both count
// as integers: 7 gives 7, while -1, 7.0 and "7" give nothing.
std::optional<uint64_t> unsigned_at(const Json* d, const char* key) {
  if (!d) return std::nullopt;
  auto it = d->find(key);
  if (it == d->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<uint32_t> pid_of(const Json& result) {
  auto p = unsigned_at(daemon_object(result), "pid");
  if (!p) return std::nullopt;
  return static_cast<uint32_t>(*p & 0xffffffffu);
}

// A transport error a daemon coming up (or going down) gives while it binds.
bool transient_text(const std::string& detail) {
  // The failure arrives as text without its errno, so each candidate is turned into its strerror
  // text and compared whole; a detail with any extra words around it does not match.
  for (int e : {ENOENT, ECONNREFUSED, ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE})
    if (detail == std::strerror(e)) return true;
  return false;
}

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

// The common last step of each path that has to start a daemon. When start_fresh fails, its error
// is returned and the old pid, the killed flag and the note are dropped with it.
Result<RestartOutcome, RestartError> fresh_outcome(const paths::AgentsHome& home, const fs::path& bin,
                                                   std::optional<uint32_t> old_pid, bool killed,
                                                   std::optional<std::string> note) {
  JIV_ASSIGN_OR_RETURN(uint32_t pid, start_fresh(home, bin));
  return RestartOutcome{old_pid, pid, killed, std::move(note)};
}

// The forced path over a lock file that names a pid.
Result<RestartOutcome, RestartError> force_named(const paths::AgentsHome& home, const fs::path& bin,
                                                 const paths::LockHolder& holder) {
  const std::string pid = std::to_string(holder.pid);
  // Without a start time a reused pid looks the same as the daemon's, so nothing is signalled; the
  // pid is still reported as the one passed over.
  if (!holder.start_time)
    return fresh_outcome(home, bin, holder.pid, false,
                         "--force did not signal pid " + pid +
                             ": the lockfile records no start time, so the pid cannot be proved to be the daemon; "
                             "restarted without it");
  DaemonIdentity who{holder.pid, holder.start_time};
  // The lock file can outlive the process that wrote it, so the pid and start time must match a
  // live process before SIGKILL is considered.
  if (!process_proof::pid_is_ours(holder.pid, holder.start_time))
    return fresh_outcome(home, bin, holder.pid, false,
                         "--force did not signal pid " + pid +
                             ": the lockfile's pid is not the daemon (recycled?); restarted without it");
  // The forced path sends no SIGTERM first. A process that vanished since the check reads as no
  // such process and goes on to the lock wait; only a failed send ends the restart.
  auto sent = send_signal(who, SIGKILL);
  if (sent.kind == SignalSent::Kind::failed)
    return Err(RestartError{RestartError::Kind::kill_failed, holder.pid, sent.error});
  // The process may need time to be torn down after the signal, and its lock with it, so a
  // replacement is not started until the lock is seen free.
  JIV_ASSIGN_OR_RETURN(LockWait wait, await_lock_free_or_rebound(home, who, ms(teardown_bound())));
  if (wait.kind == LockWait::Kind::rebound)
    return RestartOutcome{holder.pid, wait.pid, true,
                          "SIGKILLed pid " + pid +
                              "; a fresh daemon rebound the singleton before the lock cleared; adopted it"};
  return fresh_outcome(home, bin, holder.pid, true, std::nullopt);
}

// Asks the daemon for its pid, ends that process, waits for the lock, then starts a new one. Where
// no daemon can be identified as running it goes straight to the start; where one may be running
// but cannot be asked, it fails instead of starting a second.
Result<RestartOutcome, RestartError> restart_polite(const paths::AgentsHome& home, const fs::path& bin) {
  auto answer = call_if_running(home, status_request());
  if (!answer) {
    if (answer.error().kind != ClientError::Kind::not_running) return Err(RestartError::of(answer.error()));
    return fresh_outcome(home, bin, std::nullopt, false, std::nullopt);
  }
  // An answer that carries no result names no pid, so there is nothing to signal and the start is
  // tried directly.
  if (!answer->result) return fresh_outcome(home, bin, std::nullopt, false, std::nullopt);
  auto pid = pid_of(*answer->result);
  if (!pid) return Err(RestartError{RestartError::Kind::missing_daemon_pid});
  DaemonIdentity who{*pid, unsigned_at(daemon_object(*answer->result), "pid_start_time")};
  // A pid that does not prove to be the daemon's own process is left alone and only reported as
  // the old pid.
  if (!process_proof::pid_is_ours(who.pid, who.start_time)) return fresh_outcome(home, bin, who.pid, false, std::nullopt);

  JIV_ASSIGN_OR_RETURN(Ended ended, terminate_confirmed(who, ms(kPoliteGrace)));
  if (ended == Ended::survived) return Err(RestartError{RestartError::Kind::survived_kill, who.pid});
  const bool escalated = ended == Ended::killed;
  // From here the old process is known to be gone, but another client may be restarting too, so
  // the wait also looks for a daemon that client started.
  JIV_ASSIGN_OR_RETURN(LockWait wait, await_lock_free_or_rebound(home, who, ms(teardown_bound())));
  const std::string old = std::to_string(who.pid);
  if (wait.kind == LockWait::Kind::rebound)
    return RestartOutcome{who.pid, wait.pid, escalated,
                          "pid " + old + (escalated ? " died after escalation to SIGKILL" : " died") +
                              "; a fresh daemon rebound the singleton before the lock cleared; adopted it"};
  // Reached when the lock cleared after a SIGKILL. The note reads, for pid 42, "pid 42 kept
  // serving 30s after SIGTERM; escalated to SIGKILL".
  if (escalated)
    return fresh_outcome(home, bin, who.pid, true,
                         "pid " + old + " kept serving " + std::to_string(kPoliteGrace.count()) +
                             "s after SIGTERM; escalated to SIGKILL");
  return fresh_outcome(home, bin, who.pid, false, std::nullopt);
}

}  // namespace

// Wraps a failed exchange whole, so that restart_transition_error can look at its kind and
// message() can pass on its text. The pid stays 0 and the text empty.
RestartError RestartError::of(ClientError e) {
  RestartError out{Kind::client};
  out.error = std::move(e);
  return out;
}

// The fields read depend on the kind: `seconds` serves only a lock that stayed held, and `error`
// only a client failure, which falls back to `text` when it is unset.
std::string RestartError::message() const {
  const std::string p = std::to_string(pid);
  switch (kind) {
    case Kind::term_failed:
      return "SIGTERM to daemon pid " + p + " failed: " + text;
    case Kind::kill_failed:
      return "SIGKILL to daemon pid " + p + " failed: " + text;
    case Kind::survived_kill:
      return "daemon pid " + p + " survived SIGKILL; it is still running - check it manually";
    case Kind::lock_stayed_held:
      return "the supervisor lock stayed held " + std::to_string(seconds) + "s after SIGKILL to daemon pid " + p +
             " (" + text + ")";
    case Kind::lock_holder_unknown:
      return "the supervisor lock is held but the lockfile names no pid - there is no --force target. A daemon from "
             "before the lockfile-content change may hold it; find its pid with `lsof +D <agents-home>` and stop it "
             "by hand";
    case Kind::missing_daemon_pid:
      return "daemon status response missing daemon.pid";
    case Kind::client:
      return error ? error->message() : text;
  }
  // Every named kind returns inside the switch; this gives the function a value for anything else.
  return text;
}

protocol::Request status_request() {
  protocol::Request r;
  r.method = "agent.status";
  r.params = Json::object();
  return r;
}

// Builds a fingerprint from what the daemon reported and compares it with one taken now from the
// program on disk. A missing or mistyped field leaves the reported side empty instead of failing.
drift::DriftState drift_from_status(const Json& result) {
  const Json* d = daemon_object(result);
  std::optional<drift::ExeFingerprint> reported;
  if (d) {
    auto path = d->find("exe_path");
    auto mtime = d->find("exe_mtime");
    auto size = unsigned_at(d, "exe_size");
    // A float time is no fingerprint: it cannot be compared to the nanosecond.
    bool mtime_ok = mtime != d->end() && mtime->is_number_integer() &&
                    (!mtime->is_number_unsigned() || mtime->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    // The fingerprint is taken only when all three parts are usable, since a partial one could
    // pass for a real difference. The range check above keeps the signed read of the time from
    // overflowing.
    if (path != d->end() && path->is_string() && mtime_ok && size)
      reported = drift::ExeFingerprint{path->get<std::string>(),
                                       static_cast<uint64_t>(mtime->get<int64_t>()), *size};
  }
  auto installed = drift::ExeFingerprint::of(resolve_daemon_bin());
  switch (drift::classify(reported, installed)) {
    case drift::Outcome::same:
      return drift::DriftState::fresh;
    case drift::Outcome::drift:
      return drift::DriftState::drifted;
    case drift::Outcome::undetermined:
      break;
  }
  return drift::DriftState::unknown;
}

// Only a client that reports nothing running yields `down`. Any other failure, or an answer
// without a result, is `unknown`, which restart_daemon_for_rm does not act on.
drift::DriftState check_daemon_drift(const paths::AgentsHome& home) {
  auto answer = call_if_running(home, status_request());
  if (!answer)
    return answer.error().kind == ClientError::Kind::not_running ? drift::DriftState::down : drift::DriftState::unknown;
  if (!answer->result) return drift::DriftState::unknown;
  return drift_from_status(*answer->result);
}

// Unlike stop_daemon, this treats an absent daemon as an error, of kind client, because there is
// no pid to return.
Result<uint32_t, RestartError> read_daemon_pid(const paths::AgentsHome& home) {
  auto answer = call_if_running(home, status_request());
  if (!answer) return Err(RestartError::of(answer.error()));
  auto pid = answer->result ? pid_of(*answer->result) : std::nullopt;
  if (!pid) return Err(RestartError{RestartError::Kind::missing_daemon_pid});
  return *pid;
}

SignalSent send_signal(const DaemonIdentity& who, int sig) {
  if (who.start_time) {
    // Each outcome listed here returns, so an identity with a start time does not reach the plain
    // kill below.
    switch (process_proof::signal_proven(who.pid, *who.start_time, sig)) {
      case process_proof::SignalOutcome::sent:
        return {SignalSent::Kind::delivered, {}};
      case process_proof::SignalOutcome::not_ours:
        return {SignalSent::Kind::no_such_process, {}};
      case process_proof::SignalOutcome::own_lineage:
        return {SignalSent::Kind::failed, "refusing to signal this process or one of its ancestors"};
      case process_proof::SignalOutcome::failed: {
        // Saved at once, because a later library call may overwrite errno.
        int e = errno;
        if (e == ESRCH) return {SignalSent::Kind::no_such_process, {}};
        return {SignalSent::Kind::failed, std::strerror(e)};
      }
    }
  }
  // Taken when no start time is known: the signal goes to whatever process has the pid now.
  if (::kill(static_cast<pid_t>(who.pid), sig) == 0) return {SignalSent::Kind::delivered, {}};
  int e = errno;
  if (e == ESRCH) return {SignalSent::Kind::no_such_process, {}};
  return {SignalSent::Kind::failed, std::strerror(e)};
}

// The load per processor is mapped from 1..8 onto 5..30 seconds and clamped at both ends. A load
// of 16 on 4 processors is 4 each, so x is 3/7, 25 * x rounds to 11 and the bound is 16 s. A count
// of zero is taken as one, which avoids a division by zero.
std::chrono::seconds teardown_bound_for(std::optional<double> load_1m, unsigned processors) {
  if (!load_1m || !std::isfinite(*load_1m)) return 30s;
  double per = *load_1m / static_cast<double>(processors ? processors : 1);
  double x = std::clamp((per - 1.0) / 7.0, 0.0, 1.0);
  return std::chrono::seconds(5 + static_cast<int64_t>(std::round(25.0 * x)));
}

std::chrono::seconds teardown_bound() {
  double load[1];
  std::optional<double> l;
  if (::getloadavg(load, 1) == 1) l = load[0];
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t set;
  // The affinity mask counts the processors this process may run on, which can be fewer than are
  // online. If the call fails the sysconf count stands, and a count that is not positive becomes
  // 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return teardown_bound_for(l, n > 0 ? static_cast<unsigned>(n) : 1u);
}

// A process already gone at SIGTERM is no error: the wait that follows settles it. Survival is
// returned as a value, not an error, and the callers turn it into survived_kill.
Result<Ended, RestartError> terminate_confirmed(const DaemonIdentity& who, std::chrono::milliseconds grace) {
  auto term = send_signal(who, SIGTERM);
  if (term.kind == SignalSent::Kind::failed)
    return Err(RestartError{RestartError::Kind::term_failed, who.pid, term.error});
  // The second check covers a grace that ran out while the pid no longer proves to be the daemon;
  // without it the code would go on to SIGKILL for a process that is not the target.
  if (process_proof::pid_gone_within(who.pid, who.start_time, grace) ||
      !process_proof::pid_is_ours(who.pid, who.start_time))
    return Ended::terminated;
  auto kill = send_signal(who, SIGKILL);
  if (kill.kind == SignalSent::Kind::failed)
    return Err(RestartError{RestartError::Kind::kill_failed, who.pid, kill.error});
  // SIGKILL takes effect asynchronously, and a loaded machine may be slow to finish the exit, so
  // this wait scales with the load.
  return process_proof::pid_gone_within(who.pid, who.start_time, ms(teardown_bound())) ? Ended::killed
                                                                                        : Ended::survived;
}

// The lock itself is tested first because the file's text can outlast its writer: a pid in the
// file means a holder only while the lock is held.
LockObservation lock_observation(const paths::AgentsHome& home) {
  if (daemon_lock_is_free(home)) return {LockObservation::Kind::free, 0};
  if (auto h = paths::supervisor_lock_holder(home)) return {LockObservation::Kind::held_by, h->pid};
  return {LockObservation::Kind::held_no_pid, 0};
}

std::string describe_lock_wait(uint32_t old_pid, bool alive, const LockObservation& lock) {
  std::string out = "old pid " + std::to_string(old_pid) + (alive ? " still alive" : " gone") + "; ";
  switch (lock.kind) {
    case LockObservation::Kind::free:
      out += "lock free";
      break;
    case LockObservation::Kind::held_by:
      out += "lock held by pid " + std::to_string(lock.pid);
      break;
    case LockObservation::Kind::held_no_pid:
      out += "lock held but the lockfile names no pid";
      break;
  }
  return out + "; no new daemon answered";
}

// Polls until one of two things is seen, or the budget is spent. The budget is tested at the top
// of each pass, so a pass already begun still finishes and may overrun it; a budget of zero makes
// no pass and goes straight to the error.
Result<LockWait, RestartError> await_lock_free_or_rebound(const paths::AgentsHome& home, const DaemonIdentity& old,
                                                          std::chrono::milliseconds budget) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < budget) {
    // Asked before the lock is tested, because a new daemon holds the lock itself and waiting for
    // it to clear would then run to the timeout. An answer from the old pid does not count, as it
    // may still be shutting down.
    if (auto answer = call_running_within(home, status_request(), kPidReadBound); answer && *answer && (*answer)->result)
      if (auto pid = pid_of(*(*answer)->result); pid && *pid != old.pid) return LockWait{LockWait::Kind::rebound, *pid};
    if (daemon_lock_is_free(home)) return LockWait{LockWait::Kind::lock_free, 0};
    std::this_thread::sleep_for(kLockPoll);
  }
  // The process and the lock are looked at again here, so the message describes the state at the
  // timeout.
  bool alive = process_proof::pid_is_ours(old.pid, old.start_time);
  RestartError e{RestartError::Kind::lock_stayed_held, old.pid,
                 describe_lock_wait(old.pid, alive, lock_observation(home))};
  // Whole seconds only: a budget of 18500 ms is reported as 18.
  e.seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(budget).count());
  return Err(std::move(e));
}

// Only client failures can qualify. A missing pid does not, since a daemon that answered without
// one is not merely still binding its socket.
bool restart_transition_error(const RestartError& e) {
  if (e.kind != RestartError::Kind::client || !e.error) return false;
  const ClientError& c = *e.error;
  switch (c.kind) {
    case ClientError::Kind::not_running:
      return true;
    case ClientError::Kind::io:
      return transient_text(c.detail);
    case ClientError::Kind::protocol:
      if (!c.protocol_error) return false;
      if (c.protocol_error->kind == protocol::ProtocolError::Kind::connection_closed) return true;
      return c.protocol_error->kind == protocol::ProtocolError::Kind::io && transient_text(c.protocol_error->detail);
    default:
      return false;
  }
}

// Repeats ensure and ask until a pid comes back. A failure of ensure_daemon ends it at once; a
// failed question is retried only while it looks like a daemon coming up or going down.
Result<uint32_t, RestartError> start_fresh(const paths::AgentsHome& home, const fs::path& daemon_bin) {
  const auto t0 = Clock::now();
  for (;;) {
    if (auto up = ensure_daemon(home, daemon_bin); !up) return Err(RestartError::of(up.error()));
    auto answer = call_if_running(home, status_request());
    // Preset for an answer without a result or without a pid. It is no transition error, so the
    // test below returns it on the first pass.
    RestartError failure{RestartError::Kind::missing_daemon_pid};
    if (!answer) {
      failure = RestartError::of(answer.error());
    } else if (answer->result) {
      if (auto pid = pid_of(*answer->result)) return *pid;
    }
    // The time is tested after an attempt, so at least one is made however long ensure_daemon
    // took.
    if (!restart_transition_error(failure) || Clock::now() - t0 >= kStartFreshBudget) return Err(std::move(failure));
    std::this_thread::sleep_for(kStartFreshRetry);
  }
}

Result<RestartOutcome, RestartError> restart_daemon(const paths::AgentsHome& home, const fs::path& daemon_bin,
                                                    bool force) {
  if (!force) return restart_polite(home, daemon_bin);
  const auto t0 = Clock::now();
  for (;;) {
    // A named pid is taken up without asking whether the lock is held, because force_named does
    // its own proof and passes over a stale one.
    if (auto holder = paths::supervisor_lock_holder(home)) return force_named(home, daemon_bin, *holder);
    if (daemon_lock_is_free(home)) return restart_polite(home, daemon_bin);
    // The lock is held but names nobody yet, so the holder gets time to write its pid or let go.
    // The bound is worked out again on each pass and follows the load.
    if (Clock::now() - t0 >= teardown_bound()) {
      // A last look, since the lock may have cleared after the test above.
      if (daemon_lock_is_free(home)) return restart_polite(home, daemon_bin);
      return Err(RestartError{RestartError::Kind::lock_holder_unknown});
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Asks, proves and ends the daemon with the same steps as restart_polite, but returns once the
// process is gone, without waiting for the lock to clear.
Result<StopOutcome, RestartError> stop_daemon(const paths::AgentsHome& home) {
  auto answer = call_if_running(home, status_request());
  // Only a daemon that is not there, or answers with an error, is down: one
  // that cannot be asked, or answers without its pid, must not be taken for
  // gone while the caller goes on to copy the stores it writes.
  if (!answer) {
    if (answer.error().kind != ClientError::Kind::not_running) return Err(RestartError::of(answer.error()));
    return StopOutcome{StopOutcome::Kind::not_running};
  }
  if (!answer->result) return StopOutcome{StopOutcome::Kind::not_running};
  auto pid = pid_of(*answer->result);
  if (!pid) return Err(RestartError{RestartError::Kind::missing_daemon_pid});
  DaemonIdentity who{*pid, unsigned_at(daemon_object(*answer->result), "pid_start_time")};
  if (!process_proof::pid_is_ours(who.pid, who.start_time)) return StopOutcome{StopOutcome::Kind::not_running};
  JIV_ASSIGN_OR_RETURN(Ended ended, terminate_confirmed(who, ms(kPoliteGrace)));
  if (ended == Ended::survived) return Err(RestartError{RestartError::Kind::survived_kill, who.pid});
  return StopOutcome{ended == Ended::killed ? StopOutcome::Kind::killed : StopOutcome::Kind::stopped, who.pid};
}

// Acts only on proven drift: an absent daemon, or one whose build cannot be told, is left as it is
// and the removal goes ahead. The restart is the polite one, and its note is dropped.
std::optional<RestartError> restart_daemon_for_rm(const paths::AgentsHome& home) {
  if (check_daemon_drift(home) != drift::DriftState::drifted) return std::nullopt;
  // Another client may have replaced it meanwhile.
  auto again = paths::AgentsHome::from_env();
  if (check_daemon_drift(again) != drift::DriftState::drifted) return std::nullopt;
  auto r = restart_daemon(again, resolve_daemon_bin(), false);
  if (!r) return r.error();
  return std::nullopt;
}

std::string rm_failure_line(const std::string& target, const std::string& error, const paths::AgentsHome& home) {
  std::string verdict;
  // The registry is loaded after the failure because the call may have done its work before the
  // connection broke. A failed load is kept apart from a missing row, which would otherwise claim
  // a removal that nobody confirmed.
  auto reg = state::load_registry(home.registry_json());
  if (!reg)
    verdict = "the registry could not be read to confirm whether anything was removed";
  else if (reg->find_name_or_full_session_id(target))
    verdict = "nothing was removed - the row is still registered";
  else
    verdict = "the row is no longer registered";
  return "jiv-agents: rm " + target + ": " + error + "; " + verdict + "\n";
}

}  // namespace jiv::client
