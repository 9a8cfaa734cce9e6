// One mission drain pass: reconcile the pending dispatches, dispatch every
// member through `backlog advance`, and journal one `control_plane_tick` row.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "daemon/active_backlog/drive.h"
#include "fleet/incident/fleet_incident.h"
#include "graph/nodes/node_ref.h"

namespace jiv::active_backlog::drive {

namespace {

using ojson = nlohmann::ordered_json;
using loop_runtime::CloseOutcome;
using loop_runtime::TerminationReason;

// The result of the append is dropped on purpose of the signature: a row that cannot be written
// does not interrupt the pass.
void tick_row(const loop_runtime::Journal& journal, const char* type, const ojson& data) { (void)journal.append(type, data); }

void skip_row(const loop_runtime::Journal& journal, const DrainConfig& config, const std::string& reason,
              const std::string& detail) {
  ojson d = ojson::object();
  d["reason"] = reason;
  d["mission"] = config.mission_label;
  d["detail"] = detail;
  tick_row(journal, "active_backlog_skip", d);
}

// Folds the children's reasons into one. Two children with the same reason give that reason;
// differing reasons, or a shared but empty one, give "skipped-mixed". No children give no reason,
// which the caller keeps apart from a mixed one.
std::optional<std::string> skip_reason_of(const std::vector<AdvanceChild>& children) {
  if (children.empty()) return std::nullopt;
  const std::string& first = children.front().reason;
  for (const auto& c : children)
    if (c.reason != first) return std::string("skipped-mixed");
  if (first.empty()) return std::string("skipped-mixed");
  return first;
}

// Prefers the detail and falls back to the reason, so the text ends in the most specific cause the
// receipt holds, or has no suffix when both are empty.
std::string failed_spawn_message(const AdvanceChild& c) {
  const std::string& why = c.detail.empty() ? c.reason : c.detail;
  if (why.empty()) return "advance reported the spawn failed";
  return "advance reported the spawn failed: " + why;
}

}  // namespace

// Advances one member and files its children. The bool says that the member is a finished epic;
// the facts feed the summary row of the pass. Failures are journaled here and come back as false,
// so the caller goes on with the next member.
std::pair<bool, DispatchFacts> dispatch_member(const DrainConfig& config, CircuitBreaker& breaker,
                                               const DrainMember& member, std::vector<PendingDispatch>& pending,
                                               const loop_runtime::Journal& journal) {
  DispatchFacts facts;
  // The verdict is read again for each member, so a stop declared in the middle of a pass holds
  // back the members that follow.
  auto fleet = fleet_incident::verdict();
  // A stop that does not hold "spawns" falls through, and dispatching goes on.
  if (auto* s = std::get_if<fleet_incident::Stopped>(&fleet); s && s->record.holds_scope("spawns")) {
    const std::string detail = fmt::format("generation {}", s->record.generation);
    ojson d = ojson::object();
    d["reason"] = "fleet_stop";
    d["mission"] = config.mission_label;
    d["generation"] = s->record.generation;
    d["detail"] = detail;
    tick_row(journal, "active_backlog_skip", d);
    facts.stop_reason = "fleet_stop";
    facts.stop_detail = detail;
    return {false, facts};
  }
  // An unreadable fleet state blocks dispatch just as a stop does. The row carries a null
  // generation because none could be read.
  if (auto* u = std::get_if<fleet_incident::Unavailable>(&fleet)) {
    ojson d = ojson::object();
    d["reason"] = "fleet_stop_unavailable";
    d["mission"] = config.mission_label;
    d["generation"] = nullptr;
    d["detail"] = u->error;
    tick_row(journal, "active_backlog_skip", d);
    facts.stop_reason = "fleet_stop_unavailable";
    facts.stop_detail = u->error;
    return {false, facts};
  }

  std::vector<std::string> args{"backlog", "advance"};
  if (member.epic) {
    args.insert(args.end(), {"--epic", member.id, "--continuation"});
  } else {
    args.insert(args.end(), {"--loose", "--project", member.id});
  }
  args.insert(args.end(), {"--source", "ab", "--json"});
  auto ran = run_jiv(config, std::move(args), config.advance_timeout_seconds,
                     spawn_provenance_env(config, "active-backlog"));
  if (!ran) {
    skip_row(journal, config, "advance-epic-failed", ran.error().text);
    return {false, DispatchFacts{}};
  }
  // Tested before success(): a killed child has not succeeded either and would otherwise be
  // journaled as an ordinary advance failure.
  if (ran->signal()) {
    skip_row(journal, config, "advance-timeout",
             fmt::format("killed after {}s wall clock", config.advance_timeout_seconds));
    return {false, DispatchFacts{}};
  }
  if (!ran->success()) {
    // The child's bytes are made valid UTF-8 first, because the JSON library refuses to serialise
    // strings that are not.
    skip_row(journal, config, "advance-epic-failed", std::string(text::trim(text::utf8_lossy(ran->err))));
    return {false, DispatchFacts{}};
  }
  auto receipt = parse_receipt(ran->out);
  if (!receipt) {
    skip_row(journal, config, "advance-epic-unparseable", receipt.error());
    DispatchFacts f;
    // Sets an advance error, so a pass that achieved nothing and has nothing pending reports
    // "gate:receipt-unparseable" instead of "no_work".
    f.advance_error = "receipt-unparseable";
    return {false, f};
  }
  facts.skip_reason = skip_reason_of(receipt->children);
  facts.advance_error = receipt->error;
  facts.children = receipt->children.size();
  facts.requests = receipt->requests;
  facts.held = receipt->held;
  // The facts are filled in before this return, so a finished epic still adds its counts to the
  // row. Its children are not handled further. A loose project cannot finish this way.
  if (member.epic && (receipt->deactivated || receipt->all_done)) return {true, facts};

  std::vector<std::string> dispatched;
  for (const auto& child : receipt->children) {
    const bool acts = child.decision == "failed" || child.decision == "dispatched";
    if (!acts) continue;
    // The id goes to `backlog get/done/defer` as an argument: one that is not a
    // node id (or reads as an option) is never handed on.
    if (!backlog::node_ref::is_wellformed_node_id(child.node_id)) {
      skip_row(journal, config, "ill-formed-node-id", text::utf8_lossy(child.node_id));
      continue;
    }
    // A failed spawn left nothing to watch, so its outcome is settled at once as parked, without a
    // pending entry.
    if (child.decision == "failed") {
      const std::string msg = failed_spawn_message(child);
      map_outcome(config, breaker, journal,
                  UnitOutcome{CloseOutcome{CloseOutcome::Kind::Parked, msg}, child.node_id, msg,
                              TerminationReason::NoProgress});
    } else if (child.substrate && *child.substrate == "headless") {
      // A headless child has already run to its end inside `advance`, so the graph is asked now.
      // Success clears the node's failure count; anything else is parked. Both count as resolved.
      const bool done = sync_child_completed(config, child.node_id);
      ojson d = ojson::object();
      d["node_id"] = child.node_id;
      d["resolution"] = done ? "success" : "not-closed";
      if (done) breaker.failures.erase(child.node_id);
      tick_row(journal, "active_backlog_sync_resolved", d);
      if (!done) {
        const std::string msg = "synchronous child finished with no completion, defer or PR ref in graph state";
        map_outcome(config, breaker, journal,
                    UnitOutcome{CloseOutcome{CloseOutcome::Kind::Parked, msg}, child.node_id, msg,
                                TerminationReason::NoProgress});
      }
      ++facts.sync_resolved;
    } else {
      bool known = false;
      // Keeps one pending entry per node. A node reported again while its entry is open keeps its
      // session and counters and does not count as a new dispatch.
      for (const auto& p : pending) known = known || p.node_id == child.node_id;
      if (known) continue;
      pending.push_back(PendingDispatch{child.node_id, std::nullopt, 0, 0});
      dispatched.push_back(child.node_id);
    }
  }
  if (!dispatched.empty()) {
    ojson d = ojson::object();
    d["mission"] = config.mission_label;
    d["dispatched"] = dispatched;
    d["fire_and_forget"] = true;
    tick_row(journal, "active_backlog_dispatched", d);
  }
  return {false, facts};
}

// Checks one dispatch and returns true while it must stay pending. False means it has been
// resolved, either from its session's termination record or as a crash, and the caller drops it.
bool reconcile_pending(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                       PendingDispatch& entry) {
  ++entry.checks;
  auto [state, record] = claims::status("node:" + entry.node_id, std::nullopt);
  constexpr std::string_view kPrefix = "target-session:";
  // The session id is stored in the entry, so it outlives the claim: after the claim is gone, the
  // journals can still be searched for how the session ended.
  if (record && record->holder.rfind(kPrefix, 0) == 0) entry.session_id = record->holder.substr(kPrefix.size());
  const bool live = state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
  if (entry.session_id) {
    // The project journal is asked first; the global one is a second chance, used when rows are
    // mirrored there.
    auto found = loop_runtime::Journal::scan_journal(journal.project, *entry.session_id);
    if (!found && journal.mirrored()) found = loop_runtime::Journal::scan_journal(journal.global, *entry.session_id);
    if (found) {
      // The session may report a green PR before the graph shows the reference. The entry then
      // waits up to kPrMissPasses passes; after that the record is resolved as it stands.
      if (found->reason == TerminationReason::DonePRGreen && entry.pr_misses < kPrMissPasses &&
          !node_has_pr_ref(config, entry.node_id)) {
        ++entry.pr_misses;
        return true;
      }
      resolve_dispatch(config, breaker, journal, entry.node_id, *found);
      return false;
    }
    // No termination record yet: a held claim means the work goes on, while a known session whose
    // claim is gone counts as crashed at once.
    if (live) return true;
    resolve_crash(config, breaker, journal, entry.node_id);
    return false;
  }
  // Without a session the claim may simply not have been taken yet, so a crash is declared only
  // from check number kCrashPasses on. Checks count from 1.
  if (!live && entry.checks >= kCrashPasses) {
    resolve_crash(config, breaker, journal, entry.node_id);
    return false;
  }
  return true;
}

Result<std::uint64_t, std::string> undispatched_count(const DrainConfig& config) {
  auto ran = run_jiv(config, {"backlog", "undispatched", "--json"}, config.read_timeout_seconds);
  if (!ran) return Err(ran.error().text);
  if (!ran->success()) {
    auto code = ran->exit_code();
    return Err(code ? fmt::format("exit Some({})", *code) : std::string("exit None"));
  }
  auto j = ojson::parse(ran->out, nullptr, false);
  // The first parse reports failure without throwing. The second runs only for bad input, to
  // obtain the parser's message for the error text.
  if (j.is_discarded()) {
    try {
      [[maybe_unused]] auto j2 = ojson::parse(ran->out);
    } catch (const ojson::exception& e) {
      return Err(std::string(e.what()));
    }
    return Err(std::string("not JSON"));
  }
  auto status = j.is_object() ? j.find("status") : j.end();
  if (!j.is_object() || status == j.end() || !status->is_string() || status->get<std::string>() != "ok")
    return Err(std::string("observer status was not ok"));
  auto rows = j.find("rows");
  if (rows == j.end() || !rows->is_array()) return Err(std::string("missing valid rows array"));
  // One row that is not an object rejects the whole answer, so a partly readable list is not
  // reported as a count.
  for (const auto& r : *rows)
    if (!r.is_object()) return Err(std::string("missing valid rows array"));
  return static_cast<std::uint64_t>(rows->size());
}

// Settles old dispatches before making new ones. A node resolved here has left `pending`, so the
// same pass can dispatch it again without being taken for a duplicate.
MissionDispatch mission_drain_tick(const DrainConfig& config, CircuitBreaker& breaker,
                                   std::vector<PendingDispatch>& pending, const loop_runtime::Journal& journal) {
  const std::size_t before = pending.size();
  std::vector<PendingDispatch> kept;
  for (auto& entry : pending)
    if (reconcile_pending(config, breaker, journal, entry)) kept.push_back(std::move(entry));
  pending = std::move(kept);
  const std::size_t closed = before - pending.size();
  const std::size_t after_reconcile = pending.size();

  std::vector<DrainMember> members = config.members;
  // A mission without listed members is itself the epic to advance.
  if (members.empty()) members.push_back({config.mission_label, true});

  DispatchFacts folded;
  std::size_t epics = 0, finished_epics = 0;
  // The loop goes on after a stop, so each member held back writes its own skip row. For the
  // reasons and errors, the first one found wins.
  for (const auto& m : members) {
    auto [finished, f] = dispatch_member(config, breaker, m, pending, journal);
    folded.children += f.children;
    folded.sync_resolved += f.sync_resolved;
    if (!folded.skip_reason) folded.skip_reason = f.skip_reason;
    if (!folded.advance_error) folded.advance_error = f.advance_error;
    if (!folded.stop_reason) {
      folded.stop_reason = f.stop_reason;
      // Until a member stops the pass, each member's detail replaces the last.
      folded.stop_detail = f.stop_detail;
    }
    if (m.epic) {
      ++epics;
      if (finished) ++finished_epics;
    }
  }
  // Loose projects do not count here: a mission with one finished epic and a loose project
  // retires, while a mission of loose projects alone does not.
  const bool retired = epics >= 1 && epics == finished_epics;
  // Dispatching can only add to `pending`, so the difference cannot wrap. With 3 entries, 1
  // settled, 2 added and 1 synchronous child, closed is 1, dispatched 2, acted 4, and 4 stay
  // pending.
  const std::uint64_t dispatched = pending.size() - after_reconcile;
  const std::uint64_t acted = dispatched + closed + folded.sync_resolved;

  // The order decides which reason is shown: retirement and a stop outrank work done, and any work
  // done leaves the reason empty. A gate error shows only when nothing is in flight.
  std::optional<std::string> skip;
  if (retired)
    skip = "mission_retired";
  else if (folded.stop_reason)
    skip = folded.stop_reason;
  else if (acted > 0)
    skip = std::nullopt;
  else if (!pending.empty())
    skip = "in_flight";
  else if (folded.advance_error)
    skip = "gate:" + *folded.advance_error;
  else if (folded.children == 0)
    skip = "no_work";
  else
    skip = folded.skip_reason;

  std::string detail = config.scope.empty() ? "mission=" + config.mission_label : "territory=" + config.scope;
  if (!config.scope.empty() && config.leadless) detail += " leadless";
  if (config.position) detail += fmt::format(" ({} of {} draining)", config.position->first, config.position->second);
  detail += fmt::format(" ready={} closed={} dispatched={} sync={} pending={}", folded.children, closed, dispatched,
                        folded.sync_resolved, pending.size());
  if (folded.stop_detail) detail += " gate=" + *folded.stop_detail;
  // The board-wide count costs another child run, so it is made only for an idle pass. If it
  // fails, the row says "unknown" and the pass still completes.
  if (skip && *skip == "no_work") {
    auto count = undispatched_count(config);
    if (count) {
      detail += fmt::format(" stranded={}", *count);
    } else {
      std::fprintf(stderr, "active-backlog: board-wide stranded count unavailable: %s\n", count.error().c_str());
      detail += " stranded=unknown";
    }
  }
  (void)journal.append_readout_row("control_plane_tick", drive_tick_data(acted, skip, detail, config.interval_seconds));
  return retired ? MissionDispatch::Retired : MissionDispatch::Continue;
}

}  // namespace jiv::active_backlog::drive
