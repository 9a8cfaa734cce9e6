/*
 * Decides whether a worker may be put on a backlog node, from the stored claim on the node, the
 * overlay of live workers and, when asked, the dead-dispatch limit. node_dispatch_block_reason is
 * the gate: it runs observe_node_claim with the limit and events turned on, then checks a second
 * claim kept under the node's dispatch key. observe_node_claim gets its verdict from
 * classify_node_claim and its truth status from a fresh read of the claim plus the journal's
 * heartbeats. The truth status is reported but has no part in choosing the action. Claim states
 * are read anew at several steps, so one observation can mix slightly different moments.
 */
#include "backlog/advance_base/claim_observation.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "backlog/advance_base/dead_dispatch.h"
#include "backlog/advance_base/internal/process_state.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/result.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"
#include "journal/event_store/query.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance {

namespace {

// A budget in bytes, 256 KiB, shared by the file tail and the store rows, so the whole heartbeat
// search stays bounded.
constexpr std::size_t kHeartbeatWindow = 262144;
// In seconds, so 30 minutes; a heartbeat exactly this old still counts as recent.
constexpr double kHeartbeatAge = 1800;

// These words are compared as strings in classify_node_claim, observe_node_claim and
// contested_warning, so changing one here means changing it there too.
std::string state_word(claims::ClaimState s) {
  switch (s) {
    case claims::ClaimState::Live: return "live";
    case claims::ClaimState::Suspect: return "suspect";
    case claims::ClaimState::Stale: return "stale";
    case claims::ClaimState::Corrupted: return "corrupted";
    case claims::ClaimState::Free: break;
  }
  return "free";
}

double epoch_now() {
  auto& clock = internal::test_seams().epoch_now;
  return clock ? clock() : static_cast<double>(time_text::now_epoch_secs());
}

// The environment variable wins over the state directory found from the current directory. With no
// journal, recent_heartbeat answers false and a live claim is reported as "waiting".
std::optional<fs::path> heartbeat_journal() {
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) return fs::path(*p);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  auto state = agents_config::state_dir(here);
  if (!state) return std::nullopt;
  return *state / "events.jsonl";
}

enum class Step { skip, stop, found };

// One line of the heartbeat walk: skipped, the end of the walk, or the target's heartbeat.
Step walk_line(std::string_view raw, const std::string& target, std::optional<double>& found_ts) {
  std::string_view line = text::trim(raw);
  // A cheap text test that spares parsing the lines that cannot be heartbeats. The quoted word may
  // also stand elsewhere in a line, so the parsed type is still checked below.
  if (line.empty() || line.find("\"loop_check\"") == std::string_view::npos) return Step::skip;
  auto j = json_text::parse(line);
  if (!j || !j->is_object()) return Step::skip;
  auto type = j->find("type");
  if (type == j->end() || !type->is_string() || type->get_ref<const std::string&>() != "loop_check") return Step::skip;
  auto data = j->find("data");
  const Json* sid = nullptr;
  if (data != j->end() && data->is_object()) {
    auto s = data->find("session_id");
    if (s != data->end()) sid = &*s;
  }
  // A heartbeat without a string session id ends the whole walk with no answer for the target,
  // whereas another session's heartbeat is merely passed over.
  if (!sid || !sid->is_string()) return Step::stop;
  if (sid->get_ref<const std::string&>() != target) return Step::skip;
  auto ts = j->find("ts");
  // A missing or non-string ts leaves found_ts unset. The walk still ends here, and the caller
  // then answers false instead of trying an older heartbeat.
  if (ts != j->end() && ts->is_string()) found_ts = rfc3339_to_epoch(ts->get_ref<const std::string&>());
  return Step::found;
}

// The journal's heartbeats, newest first, from the file's live tail and then from
// its store (the emitter hands every line to the store and writes none to the
// file), within one window of line bytes.
bool recent_heartbeat(const std::string& target) {
  auto journal = heartbeat_journal();
  if (!journal) return false;
  std::size_t budget = kHeartbeatWindow;
  std::optional<double> ts;
  // Turns a step into the final answer, or none to keep walking; both the file walk and the store
  // walk end through it.
  auto decide = [&](Step s) -> std::optional<bool> {
    if (s == Step::stop) return false;
    if (s == Step::found) {
      if (!ts) return false;
      // The cast drops the fraction, so an age of 1800.9 seconds becomes 1800 and still passes.
      double age = static_cast<double>(static_cast<std::int64_t>(epoch_now() - *ts));
      return age <= kHeartbeatAge;
    }
    return std::nullopt;
  };
  if (auto tail = safe_read::read_regular_tail(*journal, kHeartbeatWindow); tail && text::valid_utf8(*tail)) {
    // The min keeps the unsigned budget from wrapping around if the tail were larger than it.
    budget -= std::min(budget, tail->size());
    std::string_view all = *tail;
    std::size_t end = all.size();
    while (end > 0) {
      // Walks the lines backwards. For "a\nb\n" the ranges are an empty line after the last
      // newline, then "b", then "a"; with no newline left, begin is 0 and the loop ends after that
      // line.
      std::size_t nl = all.rfind('\n', end - 1);
      std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      if (auto d = decide(walk_line(all.substr(begin, end - begin), target, ts))) return *d;
      if (nl == std::string_view::npos) break;
      end = nl;
    }
  }
  event_store::EventQuery q = event_store::EventQuery::of_types({"loop_check"});
  q.newest_first = true;
  q.limit = 4096;
  std::optional<std::int64_t> before;
  while (budget > 0) {
    // Each further page ends just below the oldest sequence number already seen, which relies on
    // rows arriving newest first.
    if (before) q.up_to_seq = *before - 1;
    auto rows = event_store::query_events(*journal, q);
    // A failed query and an exhausted history both mean that no recent heartbeat was found.
    if (!rows || rows->empty()) return false;
    for (const auto& r : *rows) {
      // The extra byte stands for the newline the line would have in a file. With 100 bytes left,
      // a 99-byte line just fits and a 100-byte one ends the search.
      if (r.line.size() + 1 > budget) return false;
      budget -= r.line.size() + 1;
      if (auto d = decide(walk_line(r.line, target, ts))) return *d;
    }
    before = rows->back().seq;
  }
  return false;
}

// Tries the session ids from the environment, then the resolved identity, and last the process id,
// which counts only if the record does not mark it unavailable.
bool holder_is_ours(const claims::ClaimRecord& record) {
  for (const char* var : {"TARGET_SESSION_ID", "CODEX_THREAD_ID"}) {
    if (auto v = env::nonempty(var); v && record.holder == "target-session:" + *v) return true;
  }
  auto id = claims::resolve_identity();
  if (id.session_id && !id.session_id->empty() && record.holder == "target-session:" + *id.session_id) return true;
  return record.pid && !record.pid_unavailable && *record.pid == static_cast<std::int32_t>(::getpid());
}

}  // namespace

bool DispatchClaimObservation::blocks_dispatch(const std::string& action) {
  return action == "blocked" || action == "auto-deferred" || action == "defer-failed";
}

// The defer outcomes come first because an unreadable overlay may have set block_reason as well,
// and the limit is then the reason to report. The "already-claimed" fallback covers a block
// without notes, such as our own stale claim with no worker on the node.
std::optional<std::string> DispatchClaimObservation::refusal_reason() const {
  if (action == "auto-deferred" || action == "defer-failed") return action;
  if (block_reason) return block_reason;
  if (action == "blocked") return std::string("already-claimed");
  return std::nullopt;
}

std::optional<std::string> DispatchClaimObservation::contested_warning(const std::string& node_id) const {
  if (!claim_state || (*claim_state != "stale" && *claim_state != "suspect")) return std::nullopt;
  std::string worker_part = worker.empty() ? "" : "worker row " + worker + " is on the node; ";
  return "dispatch " + action + " for " + node_id + ": " + worker_part + "node claim is " + *claim_state +
         ", prior holder=" + holder + ", truth_status=" + truth_status;
}

std::string record_state(const std::string& key) { return state_word(claims::status(key, std::nullopt).first); }

std::pair<std::string, std::optional<claims::ClaimRecord>> classify_node_claim(
    const std::string& node_id, const std::optional<claims::ClaimRecord>& claim) {
  std::optional<claims::ClaimRecord> record = claim;
  if (!record) {
    // Reached only when the caller supplied no claim. A free or corrupted stored claim is treated
    // as no claim at all.
    auto [state, stored] = claims::status("node:" + node_id, std::nullopt);
    if (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect &&
        state != claims::ClaimState::Stale)
      return {"free", std::nullopt};
    record = std::move(stored);
    if (!record) return {"free", std::nullopt};
  }
  // The state is looked up again by the record's own key, so a supplied record whose claim has
  // since been released is judged "free", though the record is still returned.
  std::string word = record_state(record->key);
  if (word == "free") return {"free", record};
  // Ownership is tested before liveness, so our own stale claim is "ours" and not a dead
  // predecessor.
  if (holder_is_ours(*record)) return {"ours", record};
  if (word == "live" || word == "suspect") return {"foreign_live", record};
  return {"dead_predecessor", record};
}

DispatchClaimObservation observe_node_claim(const std::string& node_id, const ObserveOptions& opts) {
  DispatchClaimObservation obs;
  auto [verdict, judged] = classify_node_claim(node_id, opts.claim);
  obs.verdict = verdict;

  auto [fresh_state, fresh] = claims::status("node:" + node_id, std::nullopt);
  std::optional<std::string> target;
  const std::string prefix = "target-session:";
  // rfind at position 0 is a starts-with test, and the size check rejects a holder that is the
  // bare prefix with no session id.
  if (fresh && fresh->holder.rfind(prefix, 0) == 0 && fresh->holder.size() > prefix.size())
    target = fresh->holder.substr(prefix.size());
  switch (fresh_state) {
    // Heartbeats are consulted for live claims alone; a live holder that is not a target session
    // is "waiting".
    case claims::ClaimState::Live: obs.truth_status = target && recent_heartbeat(*target) ? "working" : "waiting"; break;
    case claims::ClaimState::Suspect: obs.truth_status = "suspect"; break;
    case claims::ClaimState::Stale: obs.truth_status = "stalled"; break;
    default: obs.truth_status = "unknown"; break;
  }

  if (judged) {
    obs.holder = judged->holder;
    obs.claim_state = record_state(judged->key);
  } else {
    obs.holder = "unknown";
  }
  const bool held = verdict == "ours" || verdict == "foreign_live";

  std::optional<WorkedOverlay> overlay = opts.overlay;
  std::optional<std::string> overlay_error = opts.overlay_error;
  // The overlay is read here only if the caller passed neither an overlay nor an error; a passed
  // error stands as the result of the caller's own read.
  if (!overlay && !overlay_error) {
    auto read = live_worked_overlay();
    if (read)
      overlay = std::move(*read);
    else
      overlay_error = read.error();
  }
  obs.worked_error = overlay_error;
  if (overlay) {
    auto it = overlay->find(node_id);
    if (it != overlay->end() && !it->second.empty()) obs.worker = text::join(it->second, ", ");
  }

  // A live worker row blocks the node even when its claim is free or stale.
  if (!obs.worker.empty() || held) {
    obs.action = "blocked";
    std::vector<std::string> notes;
    if (obs.claim_state && (*obs.claim_state == "live" || *obs.claim_state == "suspect"))
      notes.push_back("claim " + *obs.claim_state + " held by " + obs.holder);
    if (!obs.worker.empty()) notes.push_back("worked overlay: " + obs.worker);
    if (!notes.empty()) obs.block_reason = "held: " + text::join(notes, "; ");
  } else {
    // Without the overlay nobody can tell whether a worker is on the node, so the outcome is a
    // block and not a dispatch.
    const bool unreadable = !overlay;
    if (unreadable) obs.block_reason = "worked-authority-unavailable";
    std::optional<std::string> refused;
    // Asked only when nothing holds the node, because this call does more than test: at the limit
    // it tries to defer the node. Its answer outranks the unreadable overlay.
    if (opts.enforce_failure_limit) refused = refuse_repeated_dead_dispatch(node_id, opts.project_root);
    if (refused)
      obs.action = *refused;
    else if (unreadable)
      obs.action = "blocked";
    else
      obs.action = verdict == "dead_predecessor" ? "redispatch" : "dispatch";
  }

  if (opts.emit_events) {
    Json data{{"node_id", node_id},
              {"claim_verdict", obs.verdict},
              {"claim_state", obs.claim_state ? Json(*obs.claim_state) : Json(nullptr)},
              {"holder", obs.holder},
              {"truth_status", obs.truth_status},
              {"action", obs.action}};
    if (!obs.worker.empty()) data["worker"] = obs.worker;
    if (obs.block_reason) data["block_reason"] = *obs.block_reason;
    if (obs.worked_error) data["worked_error"] = *obs.worked_error;
    advance_emit("dispatch_claim_observed", data, opts.events_path);
    // Sent for any action, so a redispatch over a stale claim warns too; the result of the notice
    // is ignored.
    if (auto warning = obs.contested_warning(node_id)) {
      std::fprintf(stderr, "advance: WARNING: %s\n", warning->c_str());
      (void)operator_notice::notify_operator_with(scrape::jiv_bin(), "jivane: contested node dispatch", *warning,
                                                  std::nullopt);
    }
  }
  return obs;
}

std::optional<std::string> node_dispatch_block_reason(const std::string& node_id,
                                                      const std::optional<fs::path>& project_root,
                                                      const std::optional<WorkedOverlay>& overlay,
                                                      const std::optional<std::string>& overlay_error,
                                                      const std::optional<fs::path>& events_path) {
  ObserveOptions opts;
  opts.project_root = project_root;
  opts.enforce_failure_limit = true;
  opts.emit_events = true;
  opts.overlay = overlay;
  opts.overlay_error = overlay_error;
  opts.events_path = events_path;
  auto obs = observe_node_claim(node_id, opts);
  if (DispatchClaimObservation::blocks_dispatch(obs.action)) return obs.refusal_reason();
  // Even an allowed node is refused while its separate dispatch claim is live or suspect; a stale
  // or corrupted one does not block.
  auto state = claims::status("dispatch:" + node_id, std::nullopt).first;
  if (state == claims::ClaimState::Live || state == claims::ClaimState::Suspect) return std::string("already-claimed");
  return std::nullopt;
}

}  // namespace jiv::backlog::advance
