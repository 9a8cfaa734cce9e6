/*
 * Wakes or drops parked watches in one pass over the journal. run_pass reads the recent evidence
 * rows, has settle_watches pick the watches from them, and hands each to settle_one along with the
 * loaded threads and node claims, read once for the whole pass. On a wake or a drop, settle_one
 * writes a receipt through emit_receipt to the global journal, and that receipt is what keeps a
 * later pass from repeating it. Deps carries the clock, the reads, the delivery and the quiet
 * pass, so a caller can replace them.
 */
#include "arms/codex_watch/codex_watch_arm.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "arms/codex_watch/quiet_run.h"
#include "daemon/context/context.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_loaded.h"
#include "fleet/burn_watch/burn_watch.h"
#include "pr_status/door/status_cache.h"

namespace jiv::codex_watch::arm {

namespace {

// Matches on session and watch event id but not on `delivered`, so a drop closes a watch as firmly
// as a wake. The rows date from the start of the pass; a receipt written during it is seen from
// the next one on.
bool already_journaled(const SettleWatch& w, const std::vector<watch_expiry::Evidence>& rows) {
  for (const auto& r : rows) {
    if (r.type != "loop_check_watch_expiry_wake" || r.session_id != w.session_id) continue;
    if (watch_expiry::data_text(r.data, "watch_event_id") == w.event_id) return true;
  }
  return false;
}

// The settle rule for one watch; journals at most one receipt.
void settle_one(const SettleWatch& w, std::int64_t now_ms, const std::vector<watch_expiry::Evidence>& rows,
                const std::optional<std::set<std::string>>& loaded,
                const std::map<std::string, watch_expiry::NodeClaim>& claims, const Deps& deps,
                const events::EventEmitter& emitter) {
  if (now_ms >= w.expires_at_ms) return;
  if (!watch_expiry::is_current_watch(watch_expiry::WatchMark{w.session_id, w.event_ms, w.event_line}, rows)) return;
  if (already_journaled(w, rows)) return;
  // An unset `loaded` means the roster could not be read, and then nothing is dropped; an empty
  // set is a real answer and does drop. The test stands before the blocker and margin checks, so
  // it covers watches of any blocker, also in their last 90 seconds.
  if (w.codex_thread_id && loaded && !loaded->contains(*w.codex_thread_id)) {
    emit_receipt(emitter, w, false, "codex_daemon",
                 "watch dropped: thread " + *w.codex_thread_id + " left the loaded roster");
    return;
  }
  if (w.blocker != "ci") return;
  // With 80,000 ms left the watch is skipped; with exactly 90,000 it goes on.
  if (claims.empty() || w.expires_at_ms - now_ms < kSettleMarginMs) return;
  auto entry = claims.find(w.session_id);
  if (entry == claims.end()) entry = claims.find(w.codex_thread_id.value_or(""));
  if (entry == claims.end()) return;
  const auto* node = std::get_if<std::string>(&entry->second);
  if (!node) return;  // an error entry, or no node
  // A watch set for another node than the one now claimed is left; a watch without a node accepts
  // whichever is claimed.
  if (!w.node.empty() && w.node != *node) return;
  if (!w.pr) return;
  const auto pr = static_cast<std::uint64_t>(*w.pr < 0 ? -*w.pr : *w.pr);
  // The status read comes after the checks on data already in hand, so a watch that fails one of
  // them costs no poll.
  const auto answer = deps.poll(w.cwd, pr);
  if (!answer || !answer->settled) return;
  // The receipt must follow the delivery: written first, it would make already_journaled skip a
  // watch whose wake was then refused.
  auto route = deps.deliver(w, wake_text(w.pr, answer->verdict));
  if (!route) return;  // refused: tried again on the next run
  emit_receipt(emitter, w, true, *route, "watch settled; wake accepted");
}

}  // namespace

PollAnswer poll_answer(const watch_expiry::Json& payload) {
  PollAnswer a;
  if (!payload.is_object()) return a;
  if (auto s = payload.find("settled"); s != payload.end() && s->is_boolean()) a.settled = s->get<bool>();
  if (auto v = payload.find("verdict"); v != payload.end() && v->is_string()) a.verdict = v->get<std::string>();
  return a;
}

std::string wake_text(std::optional<std::int64_t> pr, const std::string& verdict) {
  return "Automatic watch-settle notice from the jiv daemon. Your ci watch on PR #" + std::to_string(pr.value_or(0)) +
         " settled (" + verdict + "): the daemon woke this session instead of a watcher. Re-evaluate now.";
}

Result<std::string, std::string> deliver_settle(const SettleWatch& w, const std::string& text) {
  if (w.harness == "codex") {
    // Treating a lost acknowledgement as a refusal would leave no receipt, and the next pass could
    // start a second turn with the same text.
    auto r = codex_inject::deliver_via_codex_daemon(w.codex_thread_id.value_or(""), text);
    // The turn was started; only its acknowledgement was lost.
    if (r || r.error().text == "turn-start-unacked") return std::string("codex_daemon");
    return Err(r.error().message());
  }
  const auto wake = burn_watch::wake_with_text(w.session_id, text, false, "settle-watch", quiet::command);
  if (!wake.delivered) return Err("wake refused via " + wake.leg);
  return wake.leg;
}

void emit_receipt(const events::EventEmitter& emitter, const SettleWatch& w, bool delivered, const std::string& via,
                  const std::string& reason) {
  events::Json data = events::Json::object();
  data["session_id"] = w.session_id;
  data["node"] = w.node;
  // already_journaled looks this field up by name, so the two must change together.
  data["watch_event_id"] = w.event_id;
  data["blocker"] = w.blocker;
  data["task_id"] = w.task_id ? events::Json(*w.task_id) : events::Json(nullptr);
  data["expires_at_ms"] = w.expires_at_ms;
  data["delivered"] = delivered;
  data["via"] = via;
  data["reason"] = reason;
  if (auto stored = emitter.emit("loop_check_watch_expiry_wake", data); !stored)
    std::fprintf(stderr, "settle-watch: receipt emit failed: %s\n", stored.error().message().c_str());
}

Deps real_deps() {
  Deps d;
  d.loaded_threads = codex_inject::loaded_thread_ids;
  d.poll = [](const std::string& cwd, std::uint64_t pr) -> std::optional<PollAnswer> {
    const auto answer = pr_status::cache::cached_status(cwd, pr, false, std::nullopt);
    return poll_answer(answer.value);
  };
  d.deliver = deliver_settle;
  d.quiet = [](const std::filesystem::path& home) { return quiet::run(home); };
  return d;
}

Result<void, std::string> run_pass(const std::filesystem::path& agents_home, const Deps& deps) {
  const events::EventEmitter emitter(watch_expiry::global_journal(agents_home), "daemon");
  const std::int64_t now = deps.now_ms();
  // Held back rather than returned at once, so that the quiet pass below runs even after a failed
  // read.
  std::optional<std::string> error;
  if (auto rows = watch_expiry::read_evidence_since(agents_home, now, watch_expiry::kWakeLookbackMs); !rows) {
    error = rows.error();
  } else if (const auto watches = settle_watches(*rows); !watches.empty()) {
    std::optional<std::set<std::string>> loaded;
    if (auto ids = deps.loaded_threads(); ids) loaded = std::move(*ids);
    // Without claims no watch is looked at, so no drop is made either, even if the roster was
    // read.
    if (auto claims = deps.node_claims(agents_home); !claims) {
      error = claims.error();
    } else {
      for (const auto& w : watches) settle_one(w, now, *rows, loaded, *claims, deps, emitter);
    }
  }
  if (auto q = deps.quiet(agents_home); !q) std::fprintf(stderr, "quiet recovery: %s\n", q.error().c_str());
  if (error) return Err(*error);
  return {};
}

Result<void, std::string> run_pass(const std::filesystem::path& agents_home) {
  return run_pass(agents_home, real_deps());
}

void run_and_report(const std::filesystem::path& agents_home, const Deps& deps) {
  if (auto pass = run_pass(agents_home, deps); !pass) std::fprintf(stderr, "settle-watch: %s\n", pass.error().c_str());
}

void run_arm(const daemon::Ctx& ctx) { run_and_report(ctx.home.path(), real_deps()); }

}  // namespace jiv::codex_watch::arm
