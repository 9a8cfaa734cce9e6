/*
 * Looks for spawned codex workers that have gone quiet with their graph node still open, and
 * prompts them to continue. run_pass_over takes registry rows through a chain of checks on node,
 * lead, claim, transcript, idle time, pull request and liveness, where the first failure skips the
 * row. The transcript's end is folded line by line into a Tail, which supplies the last activity
 * time, a declared hold and whether the turn finished. That time, with session, drive and process
 * epoch, identifies an episode, and the journal keeps an episode from being woken twice. A
 * delivered wake is recorded before the lead is notified.
 */
#include "loops/wake/worker_wake.h"

#include <limits>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/codex/codex_watch.h"
#include "graph/store/graph_store.h"
#include "loopcheck/engine/intent.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::worker_wake {

// These words are also stored as "via" in the journal and compared by journal_has, so renaming one
// would stop older records from matching.
std::string_view drive_word(Drive d) { return d == Drive::resume ? "resume" : "codex_turn_start"; }

namespace {

// A key of the wrong type counts as missing. The pointer aims into obj, so it must not outlive
// that value or a change to it.
const std::string* str_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Folds one line into the running state, with later lines overriding earlier ones. The timestamp
// is applied first, so lines of types ignored below still count as activity.
void apply_line(const Json& v, Tail& t) {
  if (const std::string* ts = str_at(v, "timestamp")) {
    if (auto at = time_text::parse_rfc3339(*ts)) {
      t.measured = true;
      t.last_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    } else {
      // An unreadable timestamp withdraws the measurement until a later line supplies a good one;
      // a line with no timestamp at all leaves it as it was.
      t.measured = false;
    }
  }
  const std::string* type = str_at(v, "type");
  // Indexing a const object with an absent key is undefined in nlohmann::json, hence the contains
  // check before the lookup.
  if (!type || !v.contains("payload")) return;
  const Json& p = v["payload"];
  const std::string* inner = str_at(p, "type");
  if (!inner) return;
  if (*type == "event_msg") {
    // New input starts a new turn, so a hold declared in an earlier one no longer applies.
    if (*inner == "task_started" || *inner == "user_message") {
      t.hold.reset();
      t.complete = false;
    } else if (*inner == "turn_aborted") {
      // An abort leaves the turn unfinished but does not cancel a hold already declared.
      t.complete = false;
    } else if (*inner == "task_complete") {
      t.complete = true;
      // When the event carries no message, the hold found in a preceding final answer stays in
      // force.
      if (const std::string* last = str_at(p, "last_agent_message")) t.hold = loopcheck::intent::declared_recovery_hold(*last);
    }
  } else if (*type == "response_item") {
    // A tool call means work went on after whatever was declared before, so both the hold and the
    // completion are withdrawn.
    if (*inner == "function_call" || *inner == "custom_tool_call") {
      t.hold.reset();
      t.complete = false;
    } else if (*inner == "message") {
      const std::string* role = str_at(p, "role");
      if (role && *role == "user") {
        t.hold.reset();
        t.complete = false;
      } else if (role && *role == "assistant") {
        const std::string* phase = str_at(p, "phase");
        // Assistant text outside the final answer is interim and neither sets nor clears a hold.
        if (!phase || *phase != "final_answer") return;
        std::string text;
        if (auto c = p.find("content"); c != p.end() && c->is_array())
          for (const Json& item : *c)
            if (const std::string* s = str_at(item, "text")) text += *s;
        t.hold = loopcheck::intent::declared_recovery_hold(text);
        t.complete = true;
      }
    }
  }
}

}  // namespace

// One malformed line fails the whole tail, since the line lost might have been the one that set or
// cleared a hold.
Result<Tail, std::string> tail_of_lines(const std::vector<std::string_view>& lines) {
  Tail t;
  for (std::string_view line : lines) {
    Json v;
    try {
      v = Json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      return Err(std::string(e.what()));
    }
    apply_line(v, t);
  }
  return t;
}

Result<Tail, std::string> tail(const std::filesystem::path& rollout) {
  const provider_cap::TailEvidence cap = provider_cap::codex_capped_tail(rollout);
  // A provider cap is reported as a hold, so the caller skips the row under that name without the
  // lines being read.
  if (cap.excerpt) return Tail{false, 0, std::string("provider_cap"), false};
  // A transcript with no assistant entry yet is the one unknown that may go on to the line
  // reading; other unknowns are errors.
  if (cap.cap_unknown && *cap.cap_unknown != "no-assistant-entry-in-transcript") return Err(*cap.cap_unknown);
  auto bytes = safe_read::read_regular_tail(rollout, kTailBytes);
  if (!bytes) return Err(bytes.error().message());
  std::string_view text = *bytes;
  if (!text::valid_utf8(text)) return Err(std::string("invalid rollout encoding"));
  std::error_code ec;
  const auto size = std::filesystem::file_size(rollout, ec);
  // A window that starts inside the file starts inside a line.
  if (!ec && size > text.size()) {
    const size_t nl = text.find('\n');
    // A window without any line break holds only a fragment, so nothing is kept and the fold runs
    // over no lines.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no further break, nl is npos and substr takes the rest, which keeps a last line that
    // lacks its newline.
    std::string_view line = text.substr(0, nl);
    if (!text::trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return tail_of_lines(lines);
}

// Searches from the end of the sessions array, so the last open execute row decides. If that row
// has no session id the answer is none, not an older worker, which would name a session already
// superseded.
std::optional<std::string> latest_worker(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto sessions = node.find("sessions");
  if (sessions == node.end() || !sessions->is_array()) return std::nullopt;
  for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
    if (!graph_store::is_open_phase_row(*it, "execute")) continue;
    if (const std::string* id = str_at(*it, "session_id")) return *id;
    return std::nullopt;
  }
  return std::nullopt;
}

// Zero, negative and unset values fall back to the default. Above 9223372036854775 seconds the
// product would overflow, so no threshold is returned and the caller treats the row as not
// overdue.
std::optional<std::int64_t> idle_threshold_ms(const std::optional<std::int64_t>& configured_secs) {
  const std::int64_t secs = configured_secs && *configured_secs > 0 ? *configured_secs : kDefaultIdleSecs;
  if (secs > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  return secs * 1000;
}

// Returns the reason to leave the worker alone; an empty result lets the wake proceed. That
// happens just for an open pull request whose verdict is red and settled.
std::optional<std::string> pr_gate(const Result<Json, std::string>& facts) {
  if (!facts) return "pr_status_unmeasured";
  const std::string* state = str_at(*facts, "pr_state");
  if (!state) return "pr_status_unmeasured";
  if (*state == "MERGED" || *state == "CLOSED") return "pr_terminal";
  if (*state != "OPEN") return "pr_status_unmeasured";
  const std::string* verdict = str_at(*facts, "verdict");
  // Three states matter: a red verdict with settled false is "ci_pending", while red with settled
  // missing is "pr_status_unmeasured".
  std::optional<bool> settled;
  if (auto s = facts->find("settled"); s != facts->end() && s->is_boolean()) settled = s->get<bool>();
  if (verdict && *verdict == "red" && settled == true) return std::nullopt;
  if (verdict && *verdict == "green") return "green_pr_or_grant_hold";
  if (settled == false) return "ci_pending";
  if (verdict && *verdict == "pending") return "ci_pending";
  return "pr_status_unmeasured";
}

// Judges by the last non-blank line of output. "delivered (hosted)" counts only with exit status
// 0, whereas "durable" counts whatever the status.
bool notice_delivered(int status, std::string_view out) {
  std::string_view last;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = text::trim(out.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return (status == 0 && last.find("delivered (hosted)") != std::string_view::npos) ||
         last.find("durable") != std::string_view::npos;
}

namespace {

bool open_status(const Json& node) {
  const std::string* s = str_at(node, "status");
  return s && (*s == "next" || *s == "ready" || *s == "in_review" || *s == "in_progress");
}

// All four parts must match: session, activity time, drive and epoch. New activity changes the
// time, so a worker that moved and went quiet again can be woken again.
bool journal_has(std::string_view journal, const std::string& session, std::int64_t last_ms, Drive drive,
                 const std::string& epoch) {
  while (!journal.empty()) {
    const size_t nl = journal.find('\n');
    std::string_view line = journal.substr(0, nl);
    // The line is consumed before any check, so the continue statements below cannot loop on it
    // forever.
    journal.remove_prefix(nl == std::string_view::npos ? journal.size() : nl + 1);
    // Parsing with exceptions off turns a damaged line into a discarded value, which is skipped
    // without ending the search.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("data")) continue;
    const Json& d = v["data"];
    const std::string* sid = str_at(d, "session_id");
    const std::string* via = str_at(d, "via");
    if (!sid || *sid != session || !via || *via != drive_word(drive)) continue;
    auto ms = d.find("last_activity_ms");
    if (ms == d.end() || !ms->is_number_integer() || ms->get<std::int64_t>() != last_ms) continue;
    const std::string* e = str_at(d, "process_epoch");
    // A record without an epoch equals an empty one, the value used for turn starts.
    if ((e ? *e : std::string()) == epoch) return true;
  }
  return false;
}

using Episode = std::tuple<std::string, std::int64_t, Drive, std::string>;

}  // namespace

// Returns the number of workers recovered, or in a dry run the number that would be. A failed
// check costs one row; failing to append the journal event ends the pass with an error.
Result<std::uint64_t, std::string> run_pass_over(const Inputs& in, bool dry_run, const Seams& seams, std::ostream& out,
                                                 std::ostream& err) {
  const std::int64_t now = seams.now_ms();
  const std::vector<codex_watch::SettleWatch> watches = codex_watch::settle_watches(in.evidence);
  // Filled the first time a probe leaves liveness open, then reused for later rows. A failed fetch
  // is kept too, so it is not repeated within the pass.
  std::optional<Result<std::set<std::string>, std::string>> loaded;
  std::set<Episode> episodes;
  std::uint64_t count = 0;

  for (const state::RegistryEntry& row : in.rows) {
    auto skip = [&](std::string_view reason) {
      if (dry_run) out << "worker-wake " << row.name << ": skip " << reason << "\n";
    };
    const std::string harness = row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
    if (harness != "codex" || row.origin != std::optional<std::string>("spawn") || row.role_level) continue;
    const std::filesystem::path cwd = row.cwd;
    const std::vector<std::string> held = seams.held_keys(cwd);
    // Held keys stop a real pass here. A dry run goes on through the remaining checks and shows
    // the keys in its execution field.
    if (!dry_run && !held.empty()) continue;
    if (!row.harness_session_id) {
      skip("identity_missing");
      continue;
    }
    const std::string& sid = *row.harness_session_id;
    if (auto w = codex_watch::watch_for_row(watches, sid, now, in.evidence)) {
      skip(fmt::format("{}_watch node={}", w->blocker.empty() ? "unknown" : w->blocker, w->node));
      continue;
    }
    std::vector<const Json*> matching;
    for (const Json& node : in.nodes) {
      if (!node.is_object() || !open_status(node)) continue;
      // A node named by the row is matched by id. Without one, the node must have this session as
      // its latest worker.
      if (row.node) {
        auto id = node.find("id");
        if (id != node.end() && *id == *row.node) matching.push_back(&node);
      } else if (latest_worker(node) == sid) {
        matching.push_back(&node);
      }
    }
    // No match and several matches are refused alike, because a wake must name one node for
    // certain.
    if (matching.size() != 1) {
      skip("node_missing_terminal_or_ambiguous");
      continue;
    }
    const Json& node = *matching.front();
    const std::string* node_id = str_at(node, "id");
    if (!node_id) continue;
    // The row's own spawner wins, then the node's, then the node's source session. It is settled
    // before any wake so that the closing notice has a recipient.
    std::optional<std::string> lead = row.spawned_by_session;
    if (!lead) {
      if (const std::string* s = str_at(node, "spawned_by_session")) lead = *s;
      else if (const std::string* s2 = str_at(node, "source_session_id")) lead = *s2;
    }
    if (!lead) {
      skip("lead_unresolved");
      continue;
    }
    // A live or suspect claim must belong to this session, by its session id or its holder string.
    // With a free, stale or absent claim, the session must still be the node's latest worker. A
    // claim that cannot be read leaves this false.
    bool claim_ok = false;
    auto claim = seams.claim("node:" + *node_id);
    if (claim) {
      using claims::ClaimState;
      const auto& c = *claim;
      if (c && (c->state == ClaimState::Live || c->state == ClaimState::Suspect)) {
        claim_ok = c->session_id == sid || c->holder == "target-session:" + sid;
      } else if (!c || c->state == ClaimState::Free || c->state == ClaimState::Stale) {
        claim_ok = latest_worker(node) == sid;
      }
    }
    if (!claim_ok) {
      skip("claim_held_unreadable_or_worker_superseded");
      continue;
    }
    std::optional<std::filesystem::path> transcript;
    if (row.transcript_path) transcript = *row.transcript_path;
    else transcript = seams.find_transcript(sid);
    if (!transcript) {
      skip("transcript_missing");
      continue;
    }
    auto t = tail(*transcript);
    if (!t) {
      err << "worker-wake: " << row.name << ": rollout unreadable: " << t.error() << "\n";
      skip("transcript_unreadable");
      continue;
    }
    // Tested before the timestamp because a capped tail carries no measured time and would
    // otherwise be skipped under the wrong reason.
    if (t->hold) {
      skip(*t->hold);
      continue;
    }
    if (!t->measured) {
      skip("timestamp_unmeasured");
      continue;
    }
    // A last activity later than now, as from clock skew, counts as zero idle time instead of a
    // negative one.
    const std::int64_t idle = now >= t->last_ms ? now - t->last_ms : 0;
    const auto threshold = idle_threshold_ms(seams.idle_setting_secs(cwd));
    if (!threshold || idle < *threshold) {
      skip("not_overdue");
      continue;
    }
    // open_status accepted this node earlier, which requires a string status, so the pointer is
    // not null.
    const std::string* status = str_at(node, "status");
    if (*status == "in_review") {
      auto pr = node.find("pr_number");
      if (pr != node.end() && pr->is_number_integer() && !pr->is_number_float()) {
        const std::int64_t number =
            pr->is_number_unsigned() ? static_cast<std::int64_t>(pr->get<std::uint64_t>()) : pr->get<std::int64_t>();
        if (number > 0) {
          if (auto reason = pr_gate(seams.pr_facts(number, cwd))) {
            skip(fmt::format("{} pr={}", *reason, number));
            continue;
          }
        }
      }
    }
    // Empty means undecided, which differs from false. An unreachable session counts as dead only
    // when its pane or process is known to be gone, since resuming a session that still runs could
    // start a second one.
    std::optional<bool> live;
    if (auto probe = seams.probe(sid)) {
      if (probe->reachability == "reachable") live = true;
      else if (probe->reachability == "unreachable" && (probe->basis == "pane-gone" || probe->basis == "process-gone"))
        live = false;
    }
    if (!live) {
      // The loaded list can confirm life but not death: an id missing from it leaves the question
      // open and the row is skipped.
      if (!loaded) loaded = seams.loaded_ids();
      if (*loaded && (*loaded)->count(sid)) live = true;
    }
    if (!live) {
      skip("session_liveness_unmeasured");
      continue;
    }
    const Drive drive = *live ? Drive::codex_turn_start : Drive::resume;
    if (*live) {
      const auto word = state::status_word(row.status);
      // A live session must have finished its turn and show a resting status, so that no prompt
      // lands in running work. A dead one skips this test, as its turn may have been cut short.
      if (!t->complete || (word != "ready" && word != "idle" && word != "live")) {
        skip("turn_active");
        continue;
      }
    }
    // Pid 41 started at 900 gives "41:900", and an unknown start gives "41:0". The start time
    // tells a reused pid from the earlier process.
    const std::string epoch =
        drive == Drive::resume && row.pid ? fmt::format("{}:{}", *row.pid, row.pid_start_time.value_or(0)) : "";
    // Catches a second row for the same session within this pass, dry runs included; the journal
    // check below covers earlier passes.
    if (!episodes.insert(Episode{sid, t->last_ms, drive, epoch}).second) {
      skip("duplicate_episode");
      continue;
    }
    if (journal_has(in.journal, sid, t->last_ms, drive, epoch)) {
      skip("already_woken");
      continue;
    }
    const std::int64_t quiet = idle / 1000;
    if (dry_run) {
      std::string execution = "ready";
      if (!held.empty()) {
        execution = "held:";
        // Two held keys a and b print as "held:a,b=false".
        for (size_t i = 0; i < held.size(); ++i) execution += (i ? "," : "") + held[i];
        execution += "=false";
      }
      out << fmt::format("worker-wake {}: recover node={} quiet={}s via={} execution={} (dry-run)\n", row.name,
                         *node_id, quiet, drive_word(drive), execution);
      ++count;
      continue;
    }
    const std::string message = fmt::format(
        "Automatic worker recovery: unfinished node {} has been quiet for {}s. Continue the target from current "
        "evidence.",
        *node_id, quiet);
    Result<void, std::string> delivered{};
    if (drive == Drive::codex_turn_start) {
      delivered = seams.turn_start(sid, message);
    } else {
      auto r = seams.run({"jiv", "agents", "resume", sid, "--message", message}, 180);
      if (!r) delivered = Err(r.error());
      else if (r->status != 0) delivered = Err(fmt::format("resume refused ({}): {} {}", r->status, r->out, r->err));
    }
    // A refused wake is not recorded, so a later pass can try the same episode again.
    if (!delivered) {
      err << "worker-wake: " << row.name << ": " << delivered.error() << "\n";
      continue;
    }
    // journal_has reads session_id, last_activity_ms, via and process_epoch back, so these key
    // names and value types must agree with it.
    Json data = Json::object();
    data["session_id"] = sid;
    data["node"] = *node_id;
    data["last_activity_ms"] = t->last_ms;
    data["via"] = std::string(drive_word(drive));
    data["process_epoch"] = epoch;
    // The wake has already been sent here. Without its record a later pass could repeat it, so the
    // failure is returned to the caller, not merely logged.
    if (auto appended = seams.append_event(data); !appended) return Err(appended.error());
    const std::string notice = fmt::format("Worker recovery: {} sent to {} on {} after {}s idle.", drive_word(drive),
                                           row.name, *node_id, quiet);
    auto n = seams.run({"jiv", "agents", "mail", "send", "--from-name", "jiv-worker-wake", "--origin", "scheduler", *lead,
                        notice},
                       110);
    // A lost notice is only reported: the worker was woken and recorded, so it still counts.
    if (!n || !notice_delivered(n->status, n->out)) err << "worker-wake: lead notice failed for " << *lead << "\n";
    ++count;
  }
  return count;
}

}  // namespace jiv::worker_wake
