/*
 * Carries a Claude stop request from refusal checks to the registry mark and the answer. The stop
 * itself takes one of two paths. A row with no usable id is stopped by its recorded pid and start
 * time, while a row with an id has its processes captured first, then `claude stop` run, then the
 * captured survivors ended by signal. The registry row is marked only after the stop has been
 * confirmed, so each error answer before that point leaves the row unmarked. Each target is proved
 * again just before SIGTERM and again before SIGKILL, because a pid can change hands during the
 * waits.
 */
#include "daemon/stop/claude_stop.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "daemon/context/context.h"
#include "daemon/probes/host_probes.h"
#include "daemon/stop/stop_attended.h"
#include "daemon/stop/stop_transition.h"
#include "os/process_proof/process_proof.h"
#include "resume/wake/claude_stop_child.h"

namespace jiv::daemon::claude_stop {

namespace {

using Clock = std::chrono::steady_clock;
using Json = json_text::Json;
// The waits add up per target: one that ignores SIGTERM can take 5 s of shared grace, then 5 s and
// 2 s of its own, 12 s in all.
constexpr auto kGrace = std::chrono::seconds(5);
constexpr auto kAfterTerm = std::chrono::seconds(5);
constexpr auto kAfterKill = std::chrono::seconds(2);

// A recycled pid counts as gone too: the number can only have been handed out again because the
// captured process ended.
bool gone(const Target& t) {
  return process_proof::pid_confirmed_dead(t.pid) || process_proof::pid_recycled(t.pid, t.start);
}

// Signals go only through the pidfd-pinned proof: a pid the kernel handed to
// another process, or one of this daemon's own lineage, is never reached.
void signal_if_ours(uint32_t pid, uint64_t start, int sig) { (void)process_proof::signal_proven(pid, start, sig); }

// SIGTERM, a 5 s wait, SIGKILL when still ours, a 2 s wait: true when gone.
bool terminate(uint32_t pid, uint64_t start) {
  signal_if_ours(pid, start, SIGTERM);
  if (process_proof::pid_gone_within(pid, start, kAfterTerm)) return true;
  // Up to 5 s have passed since SIGTERM, so ownership is proved again before the signal that
  // cannot be caught. When the proof fails no SIGKILL is sent, and the last wait alone decides the
  // result.
  if (proved_ours(pid, start)) signal_if_ours(pid, start, SIGKILL);
  return process_proof::pid_gone_within(pid, start, kAfterKill);
}

// Joins pids for the error text: 41 and 42 become "41, 42", and an empty list gives an empty
// string.
std::string pid_list(const std::vector<uint32_t>& pids) {
  std::string out;
  for (auto p : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(p);
  }
  return out;
}

// Starting from an explicit array keeps an empty list an array in the event and the answer.
Json pid_array(const std::vector<uint32_t>& pids) {
  Json a = Json::array();
  for (auto p : pids) a.push_back(p);
  return a;
}

}  // namespace

// Works on a copy that shrinks as targets end, so the caller's list stays whole for reporting. The
// grace period is shared by all targets, but signalling runs one target after another: with three
// that ignore SIGTERM the call can last 5 + 3 * 7 = 26 s.
Survivors end_survivors(const std::vector<Target>& targets) {
  std::vector<Target> left = targets;
  auto prune = [&] { left.erase(std::remove_if(left.begin(), left.end(), gone), left.end()); };
  auto deadline = Clock::now() + kGrace;
  // Polls every 50 ms and leaves as soon as nothing is left, so a session that `claude stop` ended
  // cleanly does not cost the full 5 s.
  while (!left.empty() && Clock::now() < deadline) {
    prune();
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The deadline can pass during the last sleep; this pass drops targets that ended in that time.
  prune();
  Survivors out;
  for (const auto& t : left) {
    // One we may not signal, or no longer the captured process, is neither signalled nor reported.
    if (!proved_ours(t.pid, t.start)) continue;
    // Set before the outcome is known, so it also covers a target that then resists both signals.
    out.signalled = true;
    if (terminate(t.pid, t.start)) continue;
    // A target not confirmed gone is reported only while it still proves to be the captured
    // process; otherwise it must not keep the row live.
    if (proved_ours(t.pid, t.start)) out.stubborn.push_back(t.pid);
  }
  return out;
}

bool stop_claude_pid_confirmed(std::optional<uint32_t> pid, std::optional<uint64_t> start) {
  // Both values are required because a pid alone cannot show that it still names the recorded
  // process. A false result here means nothing was signalled, whereas false from `terminate` means
  // the process was not confirmed gone after the signals.
  if (!pid || !start || !proved_ours(*pid, *start)) return false;
  return terminate(*pid, *start);
}

std::optional<protocol::Response> mark_claude_stopped(const Ctx& ctx, const protocol::Request& req,
                                                      const state::RegistryEntry& row) {
  auto marked = mark_stopped(ctx, row, StopMark{std::string("claude"), true});
  // An empty result means success, so callers return early only when a value is present.
  if (marked) return std::nullopt;
  return registry_write_failed(
      req.id, marked.error(),
      fmt::format("claude {} stopped but registry write failed: {}", row.name, marked.error().message()));
}

protocol::Response stop_claude(const Ctx& ctx, const protocol::Request& req, const std::string& name,
                               const state::RegistryEntry& row) {
  // Must stay ahead of the capture and of `claude stop`: past this point the session may already
  // be ending.
  if (auto why = stop_attended::stop_refusal(ctx.home, row)) {
    ctx.emitter.emit("agent_stop_refused", Json{{"name", name}, {"attended", *why}});
    return protocol::Response::err(
        req.id, protocol::ErrorCode::invalid_status,
        fmt::format("agent {} is attended ({}); stop refused - a session the user typed into is not stopped", name,
                    *why));
  }
  // The short id wins; the session id is the fallback. With neither, the string is empty and the
  // pid path below is the only one possible, since `claude stop` would have nothing to name.
  std::string stop_id = !row.short_id.empty() ? row.short_id : row.session_id.value_or("");
  if (stop_id.empty()) {
    if (!stop_claude_pid_confirmed(row.pid, row.pid_start_time))
      return protocol::Response::err(
          req.id, protocol::ErrorCode::invalid_status,
          fmt::format("agent {} is claude but has no short id and no live process to stop. `rm` will refuse this "
                      "row too while it is stored live, so stopping has no exit here: the row can neither prove "
                      "liveness nor be addressed. The override for that case is documented in `jiv agents rm "
                      "--help`, not here.",
                      name));
    // From here `row.pid` is known to be set, because the confirmed stop returns true only when a
    // pid was given. That makes the dereference in the answer valid.
    if (auto failed = mark_claude_stopped(ctx, req, row)) return *failed;
    ctx.emitter.emit("agent_stopped", Json{{"name", name}, {"backend", "claude"}, {"stopped_by", "pid"}});
    return protocol::Response::ok(req.id, Json{{"stopped", true}, {"backend", "claude"}, {"pid", *row.pid}});
  }

  // The stop id goes into claude's command line: an id a row writer could turn
  // into an option never reaches it.
  if (!is_safe_harness_id(stop_id))
    return protocol::Response::err(
        req.id, protocol::ErrorCode::invalid_status,
        fmt::format("agent {} has a stop id {} that cannot be passed to `claude stop`; the row is left as it is", name,
                    json_text::quote(stop_id, false)));

  // The capture comes first, while the session still runs.
  auto capture = prove_target(stop_id, row.harness_session_id);
  // Runs even when the capture failed. Its outcome is consulted only in that case.
  auto outcome = lifecycle_stop::bounded_claude_stop(stop_id);

  // With no captured pids there is nothing to check afterwards, so the command's own result is the
  // sole evidence. A timeout, a failed start or an unsuccessful exit therefore leaves the row
  // unmarked.
  if (!capture) {
    using K = lifecycle_stop::ClaudeStopOutcome::Kind;
    if (outcome.kind == K::timed_out)
      return protocol::Response::err(req.id, protocol::ErrorCode::internal,
                                     fmt::format("claude stop {} timed out", stop_id));
    if (outcome.kind == K::start_failed)
      return protocol::Response::err(req.id, protocol::ErrorCode::internal,
                                     fmt::format("could not exec `claude stop`: {}", outcome.start_error));
    if (!outcome.success())
      return protocol::Response::err(
          req.id, protocol::ErrorCode::internal,
          fmt::format("claude stop {} failed: {}", stop_id, text::trim(text::utf8_lossy(outcome.err))));
    if (auto failed = mark_claude_stopped(ctx, req, row)) return *failed;
    ctx.emitter.emit("agent_stopped", Json{{"name", name}, {"backend", "claude"}});
    // The reason the capture failed travels with the success answer, so the caller can tell this
    // stop was not checked against processes.
    return protocol::Response::ok(req.id, Json{{"stopped", true},
                                               {"backend", "claude"},
                                               {"short_id", stop_id},
                                               {"process_proof", "unavailable: " + capture.error()}});
  }

  // With a capture the survivors decide, whatever `claude stop` answered.
  std::vector<uint32_t> pids;
  // Lists every captured pid, including those that end without a signal.
  for (const auto& t : *capture) pids.push_back(t.pid);
  auto survivors = end_survivors(*capture);
  // One stubborn process is enough to keep the row live, even if all the others ended; the return
  // comes before the registry write.
  if (!survivors.stubborn.empty()) {
    ctx.emitter.emit("agent_stop_refused", Json{{"name", name}, {"pids", pid_array(survivors.stubborn)}});
    return protocol::Response::err(
        req.id, protocol::ErrorCode::invalid_status,
        fmt::format("claude stop {} returned but pid {} for {} survived SIGTERM and SIGKILL; the row stays live. The "
                    "documented override for a row whose process survives every stop is `jiv agents rm`.",
                    stop_id, pid_list(survivors.stubborn), name));
  }
  if (auto failed = mark_claude_stopped(ctx, req, row)) return *failed;
  // "pid" means at least one captured process outlasted the grace period and was signalled here;
  // "shellout" means none had to be.
  std::string by = survivors.signalled ? "pid" : "shellout";
  ctx.emitter.emit("agent_stopped",
                   Json{{"name", name}, {"backend", "claude"}, {"stopped_by", by}, {"pids", pid_array(pids)}});
  return protocol::Response::ok(req.id, Json{{"stopped", true},
                                             {"backend", "claude"},
                                             {"short_id", stop_id},
                                             {"stopped_by", by},
                                             {"pids", pid_array(pids)}});
}

}  // namespace jiv::daemon::claude_stop
