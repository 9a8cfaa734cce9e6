// The workspace restore verb: every stored member still worth bringing back is
// resumed into a pane, focused where it already lives, refused with a reason or,
// in a dry run, only planned; then every held portal seat is filled or refused.
// The Claude members' re-entry plans are resolved off the Core first, and the
// registry rows of the resumed members are rebound to their new panes after,
// so the one reply carries what really happened.

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "mux/agents/agent_actions.h"
#include "mux/agents/child_run.h"
#include "mux/agents/detached.h"
#include "mux/agents/members.h"
#include "mux/agents/restore_gate.h"
#include "mux/agents/restore_liveness.h"
#include "mux/agents/resume_forms.h"
#include "mux/server/core.h"
#include "mux/server/restore_route_gate.h"
#include "mux/server/workspace_restore.h"

namespace jiv::mux_server {

namespace restore_verb {

namespace aa = mux_agents::agent_actions;
namespace ra = mux_agents::resume_argv;
namespace gate = mux_agents::restore_gate;
namespace live = mux_agents::restore_liveness;
using restore_route_gate::RestoreRow;
using Kind = Core::ResumeOutcome::Kind;

constexpr const char* kNotRun = "startup restore has not run in this session yet: attach once, then re-run";
constexpr const char* kPlanUnresolved = "claude re-entry plan unresolved; resume it from the agent panel";
// Bounds each rebind child. They run side by side, so the limit is not multiplied by the number of
// members.
constexpr std::chrono::seconds kRebindTimeout{8};

// Each row travels as ready-made JSON text inside the list, in the order given.
proto::ServerMsg restored(const std::vector<RestoreRow>& rows) {
  proto::List list;
  for (const auto& row : rows) list.items.emplace_back(proto::RawJson{proto::records::to_text(row)});
  return server_msg(proto::ServerVariant::WorkspaceRestored, {std::move(list)});
}

// Blocks until the child ends or times out, so it belongs on a worker thread, not on the Core.
// Failures come back as text too, because the note only informs: the member's pane is already
// running.
std::string rebind_note(const std::string& program, const RebindJob& job) {
  const auto wrap = [](const std::string& inner) { return "registry row rebind failed: " + inner; };
  const auto run = aa::run_child(program,
                                 {"pane-rebind", "--harness", job.harness, "--session", job.session, "--mux-session",
                                  job.mux_session, "--pane", std::to_string(job.pane), "--pid",
                                  std::to_string(job.pid), "--json"},
                                 kRebindTimeout);
  if (!run) return wrap(aa::spawn_failure_text("registry row rebind", program, run.error()));
  if (run->timed_out) return wrap("registry row rebind: timed out");
  if (!run->success()) return wrap(mux_agents::dispatch_launch::first_line_or(text::utf8_lossy(run->err), "registry row rebind refused"));
  nlohmann::json receipt;
  try {
    receipt = nlohmann::json::parse(text::trim(run->out));
  } catch (const nlohmann::json::parse_error& e) {
    return wrap(std::string("registry row rebind: unparseable receipt: ") + e.what());
  }
  std::string rebound;
  // The requested pane is reported unless the receipt names another one in mux.pane_id as an
  // unsigned number.
  uint64_t pane = job.pane;
  if (receipt.is_object()) {
    if (auto it = receipt.find("rebound"); it != receipt.end() && it->is_string()) rebound = it->get<std::string>();
    if (auto mux = receipt.find("mux"); mux != receipt.end() && mux->is_object())
      if (auto id = mux->find("pane_id"); id != mux->end() && id->is_number_unsigned()) pane = id->get<uint64_t>();
  }
  return "registry row " + rebound + " rebound to pane " + std::to_string(pane) + " (pid " + std::to_string(job.pid) +
         ") live";
}

}  // namespace restore_verb

namespace restore_verb {

/// Folds each rebind's note into the row of its member.
void fold_rebind_notes(std::vector<RestoreRow>& rows, const std::map<std::string, std::string>& notes) {
  // Rows are matched by member name and keep their outcome; only the notice grows. An earlier
  // notice stays in front, joined by "; ".
  for (auto& row : rows) {
    const auto it = notes.find(row.member);
    if (it == notes.end()) continue;
    const std::string note =
        it->second + (row.harness == "codex" ? "; codex may show its resume prompt in the pane - answer it there" : "");
    row.notice = row.notice ? *row.notice + "; " + note : note;
  }
}

}  // namespace restore_verb

void Core::handle_workspace_restore(msg::WorkspaceRestore request) {
  using namespace restore_verb;
  // Until the startup restore has run, the request is refused with a control error and nothing is
  // started.
  if (!startup_restore_ran_) {
    if (request.reply) request.reply->send(control_err(15, kNotRun));
    return;
  }
  workspace_restore_start(std::move(request));
}

// Collects the members that may be resumed, as copies, in store order. A filter left out matches
// everything; tombstones, blank worker names and unreceipted members are passed over.
std::vector<std::pair<std::string, squad_store::StoredMember>> Core::targeted_restore_candidates(
    const std::optional<std::string>& harness, const std::optional<std::string>& member_session) const {
  using namespace restore_verb;
  const auto known = mux_agents::members::known_worker_names();
  const auto& held = spawn_journal(true).held;
  std::vector<std::pair<std::string, squad_store::StoredMember>> out;
  for (const auto& [squad_id, list] : members_.squad_members)
    for (const auto& m : list) {
      if (m.tombstone || !m.worker || text::trim(*m.worker).empty()) continue;
      if (harness && m.harness != harness) continue;
      if (live::classify_member(m, known, held) == live::MemberClass::Unreceipted) continue;
      if (member_session && m.harness_session_id != member_session) continue;
      // One agent recorded in two workspaces is one candidate, not an ambiguity.
      const auto same = [&m](const auto& c) {
        // Sameness needs a session id that is present and equal. Two records of one name without
        // ids, or with different ids, both stay, and workspace_restore_apply then refuses them as
        // ambiguous.
        return c.first == *m.worker && c.second.harness == m.harness && c.second.harness_session_id &&
               c.second.harness_session_id == m.harness_session_id;
      };
      if (std::any_of(out.begin(), out.end(), same)) continue;
      out.emplace_back(*m.worker, m);
    }
  return out;
}

// Works out which re-entry plans are needed, fetches them on other threads and sends them back
// with the request. A dry run skips the fetch, since it starts nothing.
void Core::workspace_restore_start(msg::WorkspaceRestore request) {
  using namespace restore_verb;
  // When the registry cannot be read, the rows already held stay in use.
  if (auto rows = gate::restore_registry_rows()) agent_rows_ = std::move(*rows);
  if (request.dry_run) return workspace_restore_apply(std::move(request), {});
  std::vector<std::string> workers, portal_rows;
  for (const auto& [name, m] : targeted_restore_candidates(request.harness, request.member_session))
    if (m.harness == "claude") workers.push_back(name);
  // A request for one exact session concerns a member only, so the portal seats are left alone.
  if (!request.member_session)
    for (const auto& [seat, portal] : seats_.portals) {
      const auto cls = classify_portal_restore(seat);
      if (cls.kind == RestoreClass::Kind::claude_row && cls.row) portal_rows.push_back(cls.row->name);
    }
  // With nothing to ask, or no inbox to carry the answers back, the restore goes straight on with
  // empty plans. Claude members are then refused as unresolved rather than resumed without a plan.
  if ((workers.empty() && portal_rows.empty()) || !inbox_) return workspace_restore_apply(std::move(request), {});
  // Every plan at once, each on its own thread; the Core serves on meanwhile.
  std::thread([inbox = inbox_, program = agents_program(), workers, portal_rows, request = std::move(request)]() mutable {
    // Each ask pairs the key of the answer with the name to plan for. The "portal:" prefix keeps a
    // seat's plan apart from that of a member with the same name.
    std::vector<std::pair<std::string, std::string>> asks;
    for (const auto& w : workers) asks.emplace_back(w, w);
    for (const auto& r : portal_rows) asks.emplace_back("portal:" + r, r);
    // Sized before the threads start, so each one writes only its own slot and no lock is needed.
    // The joins must come before the slots are read.
    std::vector<std::optional<Result<mux_agents::spawn_journal::ReentryVerdict, std::string>>> answers(asks.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < asks.size(); ++i)
      runs.emplace_back([&, i] { answers[i] = aa::run_reentry_plan(program, aa::kPlanTimeout, asks[i].second, "revive"); });
    for (auto& t : runs) t.join();
    // The plans return as an inbox message together with the request, so this thread does not
    // touch Core state.
    msg::RestorePlans plans;
    for (size_t i = 0; i < asks.size(); ++i)
      if (answers[i]) plans.insert_or_assign(asks[i].first, std::move(*answers[i]));
    (void)inbox->send_waiting(msg::WorkspaceRestorePlans{std::move(request), std::move(plans)});
  }).detach();
}

/// One restore's rows while its resumes finish: each candidate's row arrives by
/// its own resume, at once or once its pane runs.
struct Core::RestoreRun {
  msg::WorkspaceRestore request;
  // One slot per candidate, by its index, so the reply keeps the candidates' order whichever
  // resume finishes first.
  std::vector<std::optional<restore_route_gate::RestoreRow>> rows;
  // Members that resumed with a known session and process; their registry rows still point
  // elsewhere until the rebind.
  std::vector<restore_verb::RebindJob> jobs;
  msg::RestorePlans plans;  ///< what the members left of the plans, for the seats
  // Resumes not yet settled, plus the extra count held while they are being started. The step that
  // brings it to zero runs the finish.
  size_t waiting = 0;
};

namespace restore_verb {

RestoreRow row_for(const std::string& member, const std::optional<std::string>& harness, std::string outcome) {
  RestoreRow row;
  row.member = member;
  row.harness = harness;
  row.outcome = std::move(outcome);
  return row;
}

}  // namespace restore_verb

// Gives each candidate one row, either by refusing it here or through the callback of resume_one.
// Each must settle exactly once: a missed settle would leave the reply unsent, and a second would
// finish too early.
void Core::workspace_restore_apply(msg::WorkspaceRestore request, msg::RestorePlans plans) {
  using namespace restore_verb;
  const bool dry = request.dry_run;
  // Collected afresh, since the members may have changed while the plans were fetched. A Claude
  // member that appeared meanwhile has no plan and is refused.
  const auto candidates = targeted_restore_candidates(request.harness, request.member_session);
  std::map<std::string, size_t> counts;
  for (const auto& [name, m] : candidates) ++counts[name];
  // If the retired receipts cannot be read, the set is empty and no member is refused on that
  // ground.
  const std::set<std::string> retired = gate::retired_receipt_session_ids().value_or(std::set<std::string>{});
  // Shared ownership, because a resume may call back after this function has returned.
  auto run = std::make_shared<RestoreRun>();
  run->request = std::move(request);
  run->rows.resize(candidates.size());
  // One count more than the candidates, given back once all are started, so
  // resumes that answer at once cannot finish the run early.
  run->waiting = candidates.size() + 1;
  // Takes the Core as an argument and captures nothing, so the resume callbacks can copy it and
  // use the Core they are handed.
  const auto settle = [](Core& core, const std::shared_ptr<RestoreRun>& r) {
    if (--r->waiting == 0) core.workspace_restore_finish(*r);
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& [name, m] = candidates[i];
    // Fills the slot before settling. Every use must be followed by `continue`, or the member
    // would also be resumed and settle twice.
    const auto refuse = [&](std::string reason) {
      run->rows[i] = restore_route_gate::refused_row(name, m.harness, std::move(reason));
      settle(*this, run);
    };
    if (auto why = gate::retired_refusal(m.harness_session_id, retired)) { refuse(*why); continue; }
    if (counts[name] > 1) { refuse("member name is ambiguous in the store; resume by exact session id"); continue; }
    if (m.harness == "codex") {
      const std::string wanted = m.harness_session_id.value_or("");
      const mux_agents::RegistryAgent* match = nullptr;
      for (const auto& row : agent_rows_) {
        const auto session = ra::row_session(row);
        // A member with a session id matches the row of that session; one without matches the
        // first row that has no session either.
        if (wanted.empty() ? !session : session == wanted) {
          match = &row;
          break;
        }
      }
      if (match)
        if (auto why = restore_route_gate::member_routed_codex_refusal(*match, name)) { refuse(*why); continue; }
    }
    // A dry run has no plans by design, so it skips this check instead of refusing every Claude
    // member.
    if (m.harness == "claude" && !dry) {
      const auto plan = plans.find(name);
      if (plan == plans.end()) { refuse(kPlanUnresolved); continue; }
      if (!plan->second) { refuse(plan->second.error()); continue; }
      stashed_verdict_ = std::move(*plan->second);
      // A used plan is taken out, so that what remains can go to the portal seats. Duplicate names
      // were refused above, so no later member needs it.
      plans.erase(plan);
    }
    // Does not refuse by itself: it is the more precise reason, shown in place of the resume's own
    // error if that resume is refused.
    std::optional<std::string> pre;
    if (m.harness) {
      if (!ra::resume_form(*m.harness))
        pre = live::no_resume_form_reason(*m.harness, m.harness_session_id.value_or(""));
      else if (!m.harness_session_id || m.harness_session_id->empty())
        pre = "session id is missing";
    }
    // Claude members are left out here because they resume from the verdict stashed above.
    if (m.harness && *m.harness != "claude")
      if (auto argv = ra::resume_argv_for(*m.harness, m.harness_session_id.value_or("")))
        stashed_argv_ = ra::ResumeAnswer{std::move(*argv), false};
    const std::optional<std::string> session = dry ? std::nullopt : m.harness_session_id;
    ResumeRequest req;
    req.name = name;
    req.member = m;
    req.dry_run = dry;
    // The callback may run within this call or later, so it holds copies of the name, harness and
    // session, not references to the loop's candidates.
    resume_one(req, [run, i, name, harness = m.harness, pre, session, settle](Core& core, ResumeOutcome o) {
      RestoreRow row = row_for(name, harness, "refused");
      switch (o.kind) {
        case Kind::resumed:
          row.outcome = "resumed";
          row.pane = o.pane;
          row.tab = o.tab;
          row.squad = o.squad;
          row.notice = o.notice;
          break;
        case Kind::already_live:
          row.outcome = "focused";
          row.pane = o.pane;
          row.tab = o.tab;
          row.squad = o.squad;
          break;
        case Kind::refused: row.reason = pre ? *pre : o.error; break;
        case Kind::pending: row.reason = kPlanUnresolved; break;
        case Kind::dry_run_ok: row.outcome = "planned"; break;
      }
      // A rebind needs a nonblank session, a harness, and a pane still present with a real process
      // id. Without them the row stays "resumed" but gets no job.
      if (row.outcome == "resumed" && session && !text::trim(*session).empty() && row.harness && row.pane)
        if (auto it = core.panes_.find(*row.pane); it != core.panes_.end() && it->second.pid > 0)
            run->jobs.push_back(RebindJob{name, *row.harness, *session, core.session_, *row.pane,
                                          static_cast<uint32_t>(it->second.pid)});
      // The row has to be stored before settling, because the last settle builds the reply from
      // these slots.
      run->rows[i] = std::move(row);
      settle(core, run);
    });
    // The slots live for this one resume, used or not.
    stashed_verdict_.reset();
    stashed_argv_.reset();
  }
  // Must be in place before the settle below, which may run the finish at once. With no candidates
  // the count goes from 1 to 0 right here.
  run->plans = std::move(plans);
  settle(*this, run);
}

// Runs once per restore: it gathers the member rows, adds the portal seats unless one exact
// session was asked for, announces the totals and replies, after the registry rebinds if there are
// jobs.
void Core::workspace_restore_finish(RestoreRun& run) {
  using namespace restore_verb;
  const bool dry = run.request.dry_run;
  std::vector<RestoreRow> rows;
  for (auto& row : run.rows)
    if (row) rows.push_back(std::move(*row));
  if (run.request.member_session) {
    // An exact request that matched nothing still gets one refused row, so the reply is not empty.
    if (rows.empty())
      rows.push_back(restore_route_gate::refused_row(*run.request.member_session, run.request.harness,
                                                     "exact session is not a restorable workspace member"));
  } else {
    // The seat numbers are copied first because filling a seat can change the portal map, which
    // would upset a loop running over it.
    std::vector<uint8_t> seats;
    for (const auto& [seat, portal] : seats_.portals) seats.push_back(seat);
    for (const uint8_t seat : seats) {
      const auto cls = classify_portal_restore(seat);
      using K = RestoreClass::Kind;
      if (cls.kind == K::none) continue;
      const std::string key = seats_.portals.at(seat).row_key;
      // Starts out as refused, so the branches that fail below only have to give a reason.
      RestoreRow row = row_for(key, std::nullopt, "refused");
      row.portal = seat;
      switch (cls.kind) {
        case K::none: break;
        case K::gone: row.reason = "portal seat is gone"; break;
        case K::live:
          row.outcome = "focused";
          row.pane = seats_.portals.at(seat).viewer_pane;
          row.tab = seats_.portals.at(seat).tab;
          break;
        case K::no_row:
          row.reason = "no live row answers " + key +
                       "; if this session just resumed, run jiv agents register, then reach the row again";
          break;
        case K::ambiguous: row.reason = key + " is ambiguous - reach it by its pane"; break;
        case K::claude_row:
        case K::row: {
          // Comes before the plan lookup: a dry run fetched no plans, and a Claude seat would
          // otherwise be refused instead of planned.
          if (dry) {
            row.outcome = "planned";
            break;
          }
          std::optional<std::string> note;
          if (cls.kind == K::claude_row) {
            const auto plan = run.plans.find("portal:" + cls.row->name);
            if (plan == run.plans.end()) {
              row.reason = kPlanUnresolved;
              break;
            }
            if (!plan->second) {
              row.reason = plan->second.error();
              break;
            }
            // Copied, not moved: two seats may show the same row, and the second must still find
            // its plan.
            stashed_verdict_ = *plan->second;
          } else if (!cls.row->attach_id && cls.row->harness != "codex" && cls.row->harness != "claude") {
            // Reaches the client only if the fill lands, as it is passed to the row built at the
            // end.
            note = cls.row->harness.value_or("this harness") +
                   " reaches Locate only - the portal shows where the thread lives, not the thread";
          }
          const auto it = seats_.portals.find(seat);
          const auto pane = panes_.find(it->second.viewer_pane);
          // The held pane's own size is used; an unknown pane or a zero dimension falls back to 24
          // rows by 80 columns.
          const uint16_t r = pane != panes_.end() && pane->second.rows ? pane->second.rows : 24;
          const uint16_t c = pane != panes_.end() && pane->second.cols ? pane->second.cols : 80;
          (void)fill_held_portal_at(0, ws_.active.value_or(0), r, c, seat);
          // Cleared whether or not the fill used it, so that one seat's verdict cannot be picked
          // up by the next seat or a later resume.
          stashed_verdict_.reset();
          // A fill has landed, or its viewer is on its way, when the seat still stands and is no longer held.
          const auto now = seats_.portals.find(seat);
          // The map is searched again because the fill may have replaced the viewer pane or
          // removed the seat. The pane must exist before its held flag is read with at().
          const bool shows = now != seats_.portals.end() && panes_.count(now->second.viewer_pane) &&
                             portal_seat_is_viewer(now->second.viewer_pane) &&
                             !panes_.at(now->second.viewer_pane).portal_held;
          const bool landed = now != seats_.portals.end() && (shows || seats_.seats_opening.count(seat));
          if (!landed) {
            row.reason = "portal fill did not land; the seat stays held";
            break;
          }
          // Replaces the whole provisional row, including its refused outcome, using the tab and
          // pane as they stand after the fill.
          row = portal_reach::portal_restore_row(key, seat, 0, now->second.tab, now->second.viewer_pane, note,
                                                 std::nullopt);
          break;
        }
      }
      rows.push_back(std::move(row));
    }
  }
  // Each comparison adds 0 or 1. Planned rows count in none of the three, and a dry run announces
  // no totals.
  uint64_t resumed = 0, focused = 0, refused = 0;
  for (const auto& row : rows) {
    resumed += row.outcome == "resumed";
    focused += row.outcome == "focused";
    refused += row.outcome == "refused";
  }
  // Only resumed members call for a new layout here; focused ones already had their panes.
  if (resumed > 0) push_layout(true);
  if (!dry) {
    for (const auto& row : rows)
      if (row.outcome == "refused")
        notice_all("workspace restore: " + row.member + " could not be resumed: " + row.reason.value_or("no reason given"));
    notice_all("workspace restore: " + std::to_string(resumed) + " resumed, " + std::to_string(focused) +
               " focused, " + std::to_string(refused) + " refused");
  }
  auto reply = run.request.reply;
  // With no row to rebind, the reply goes out at once from here.
  if (run.jobs.empty() || dry) {
    if (reply) reply->send(restored(rows));
    return;
  }
  // Every rebind at once, off the Core; the reply waits for them all.
  std::thread([program = agents_program(), jobs = std::move(run.jobs), rows = std::move(rows), reply]() mutable {
    // One note per job, sized up front so that the threads write to separate slots. They hold
    // references to this thread's locals, so the joins must come before anything is read or
    // destroyed.
    std::vector<std::string> notes(jobs.size());
    std::vector<std::thread> children;
    for (size_t i = 0; i < jobs.size(); ++i)
      children.emplace_back([&, i] { notes[i] = rebind_note(program, jobs[i]); });
    for (auto& t : children) t.join();
    std::map<std::string, std::string> by_member;
    // Names are unique among the jobs, since ambiguous members were refused before they could
    // resume.
    for (size_t i = 0; i < jobs.size(); ++i) by_member.insert_or_assign(jobs[i].name, notes[i]);
    fold_rebind_notes(rows, by_member);
    if (reply) reply->send(restored(rows));
  }).detach();
}

}  // namespace jiv::mux_server
