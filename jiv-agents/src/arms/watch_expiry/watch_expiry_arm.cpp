/*
 * Wakes sessions whose bounded watch has run out and records each accepted wake in the journal. A
 * pass reads recent journal rows, picks the watches should_wake calls due, looks up which node
 * each session holds, sends the wake and then emits a receipt. That receipt is among the rows a
 * later pass reads, and it is what stops a second wake. A problem with one watch is counted and
 * the pass goes on; the tallies come back as a single error at the end, which run_arm prints.
 */
#include "arms/watch_expiry/watch_expiry_arm.h"

#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/context/context.h"
#include "journal/events/events.h"

namespace jiv::watch_expiry::arm {

namespace {

// The largest value of a signed 32-bit pid; a journaled number outside 1 to this is never probed.
constexpr std::int64_t kMaxPid = 2147483647;

const std::string kDefaultReason = "watch deadline expired";

// Before its deadline a watch is due only as a build watch whose cargo
// process has ended or whose pid now names a later process.
bool build_ended(const Watch& w, const std::vector<Evidence>& rows,
                 const std::function<claims::PidProbe(std::int64_t)>& probe) {
  if (w.blocker != "build") return false;
  const Evidence* reg = nullptr;
  // The pid is not in the watch itself but in the journal row that registered it, found by event
  // id. Without that row the watch waits for its deadline.
  for (const auto& r : rows)
    if (r.event_id == w.event_id) {
      reg = &r;
      break;
    }
  if (!reg) return false;
  const auto pid = data_int64(reg->data, "build_cargo_pid");
  if (!pid || *pid < 1 || *pid > kMaxPid) return false;
  // With no recorded start the limit is the largest possible time, so a live process can never
  // look like a later one.
  const std::int64_t since = data_int64(reg->data, "build_since_ms").value_or(std::numeric_limits<std::int64_t>::max());
  const claims::PidProbe p = probe(*pid);
  // A live pid counts as reused only if its process started after the recorded time: with 5000
  // recorded, a start at 9000 means the build is over, one at 4000 means it still runs. If access
  // is denied nothing is known, so the watch waits for its deadline.
  switch (p.kind) {
    case claims::PidProbe::Kind::AccessDenied:
      return false;
    case claims::PidProbe::Kind::Gone:
      return true;
    case claims::PidProbe::Kind::Alive:
      return p.start_ms > since;
  }
  return false;
}

bool already_woken(const Watch& w, const std::vector<Evidence>& rows) {
  for (const auto& r : rows) {
    // Must match the event type and the member names that run_pass writes; if they part, a due
    // watch is woken again on each pass.
    if (r.type != "loop_check_watch_expiry_wake" || r.session_id != w.session_id) continue;
    if (data_text(r.data, "watch_event_id") == w.event_id) return true;
  }
  return false;
}

bool is_kind_word(const std::string& s) { return s == "ci" || s == "local" || s == "review" || s == "merge_slot"; }

}  // namespace

bool should_wake(const Watch& watch, std::int64_t now_ms, const std::vector<Evidence>& rows,
                 const std::function<claims::PidProbe(std::int64_t)>& probe) {
  // The deadline itself already counts as expired. The process is probed only before it, since
  // afterwards the answer would change nothing.
  if (now_ms < watch.expires_at_ms && !build_ended(watch, rows, probe)) return false;
  if (!is_current_watch(watch, rows)) return false;
  return !already_woken(watch, rows);
}

std::string wake_text(const Watch& w, const std::string& node) {
  if (w.blocker == "build")
    return "Automatic wake from the jiv daemon for node " + node +
           ". The cargo build this session parked on at the admission door finished, or its park deadline passed. "
           "Read its output and continue. If it still waits, stop it and push instead: commit, run `jiv do pr "
           "push`, and CI builds and tests it. Every cargo job and its place in line: jiv doctor builds.";
  // A reason that is itself a kind word names the watch better than the blocker: blocker "local"
  // with reason "review" reads "Your review watch". Any other reason leaves the blocker as the
  // kind.
  const std::string kind = w.reason && is_kind_word(*w.reason) ? *w.reason : w.blocker;
  return "Automatic watch-expiry notice from the jiv daemon. Your " + kind + " watch expired for node " + node +
         " (reason: " + w.reason.value_or(kDefaultReason) + "). Harness task id: " +
         w.task_id.value_or("missing; do not guess") +
         ". Check the watcher output or status. If a local task is still running, kill it; then continue or re-arm "
         "a bounded watch.";
}

Result<void, std::string> run_pass(const std::filesystem::path& agents_home, const Deps& deps) {
  // Taken once, so the whole pass judges its watches against the same moment.
  const std::int64_t now = deps.now_ms();
  auto rows = read_evidence_since(agents_home, now, kWakeLookbackMs);
  if (!rows) return Err(rows.error());
  std::vector<Watch> due;
  for (auto& w : watches(*rows))
    if (should_wake(w, now, *rows, deps.probe)) due.push_back(std::move(w));
  // With nothing due the claims are not read, so trouble there cannot fail an idle pass.
  if (due.empty()) return {};

  auto claims_map = deps.node_claims(agents_home);
  if (!claims_map) return Err(claims_map.error());
  const events::EventEmitter emitter(global_journal(agents_home), "daemon");

  std::uint64_t eligibility = 0, delivery = 0, receipt = 0;
  std::optional<std::string> first;
  // Keeps only the first error text; later ones show up in the tallies alone.
  auto keep = [&](std::string text) {
    if (!first) first = std::move(text);
  };
  for (const auto& w : due) {
    auto entry = claims_map->find(w.session_id);
    // A session without a claimed node has nothing to be woken for, and this is not counted as a
    // failure.
    if (entry == claims_map->end() || std::holds_alternative<std::monostate>(entry->second)) continue;
    // When the claim is in doubt, no wake goes out and no receipt is written, so the watch is
    // still open to a later pass.
    if (const auto* doubt = std::get_if<ClaimDoubt>(&entry->second)) {
      ++eligibility;
      keep(doubt->text);
      continue;
    }
    const std::string& node = std::get<std::string>(entry->second);
    // The session has moved on to other work: its old watch no longer speaks for it.
    if (!w.node.empty() && w.node != node) continue;

    const burn_watch::Wake wake = burn_watch::wake_with_text(w.session_id, wake_text(w, node), false, "burn-watch",
                                                             deps.run);
    // A wake that was not delivered but took the "durable" leg still counts as accepted and gets a
    // receipt with `delivered` false. Any other failure leaves no receipt, so the watch can come
    // up again.
    if (!wake.delivered && wake.leg != "durable") {
      ++delivery;
      keep("wake delivery failed for watch " + w.event_id + " via " + wake.leg);
      continue;
    }
    events::Json data = events::Json::object();
    data["session_id"] = w.session_id;
    data["node"] = node;
    // Together with the session id this is what already_woken looks for; the other members only
    // describe the wake.
    data["watch_event_id"] = w.event_id;
    data["blocker"] = w.blocker;
    data["task_id"] = w.task_id ? events::Json(*w.task_id) : events::Json(nullptr);
    data["expires_at_ms"] = w.expires_at_ms;
    data["delivered"] = wake.delivered;
    data["via"] = wake.leg;
    data["reason"] = w.reason.value_or(kDefaultReason);
    // The receipt comes after the wake, so a failed write means the session may be woken twice,
    // where the opposite order could lose a wake.
    if (auto stored = emitter.emit("loop_check_watch_expiry_wake", data); !stored) {
      ++receipt;
      keep("wake " + w.event_id + " was accepted via " + wake.leg +
           ", but its receipt could not be stored: " + stored.error().message());
    }
  }
  // Skipped sessions do not count, so a pass that woke nobody can still succeed.
  if (eligibility == 0 && delivery == 0 && receipt == 0) return {};
  return Err("eligibility failures=" + std::to_string(eligibility) + ", delivery failures=" + std::to_string(delivery) +
             ", receipt failures=" + std::to_string(receipt) +
             "; accepted wakes with missing receipts retry at least once and may redeliver; first error: " +
             first.value_or("unknown watch-expiry failure"));
}

void run_arm(const daemon::Ctx& ctx) {
  if (auto pass = run_pass(ctx.home.path()); !pass) std::fprintf(stderr, "watch-expiry: %s\n", pass.error().c_str());
}

}  // namespace jiv::watch_expiry::arm
