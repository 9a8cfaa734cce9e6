// Agents back into panes: the resume of one agent by name (already on screen:
// focused; held in a detached pane: re-shown in a new tab; else started again
// from its harness session, a Claude session through its re-entry plan), the
// respawn the agent side does by itself, and a worker pane taken out of its tab
// with its program left running. Whatever needs a child runs on a thread of its
// own; the resume then waits, and the answer replays it from the start, so a pane
// that appeared meanwhile wins.
#include <filesystem>
#include <thread>

#include "base/text/text.h"
#include "mux/agents/agent_actions.h"
#include "mux/agents/argv_facts.h"
#include "mux/agents/child_run.h"
#include "mux/agents/detached.h"
#include "mux/agents/resume_forms.h"
#include "mux/rows/selections.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {

namespace {

namespace aa = mux_agents::agent_actions;
namespace ra = mux_agents::resume_argv;
using Kind = Core::ResumeOutcome::Kind;
using Verdict = mux_agents::spawn_journal::ReentryVerdict;

Core::ResumeOutcome refused(std::string text) {
  Core::ResumeOutcome o;
  o.kind = Kind::refused;
  o.error = std::move(text);
  return o;
}

Core::ResumeOutcome of_kind(Kind k) {
  Core::ResumeOutcome o;
  o.kind = k;
  return o;
}

std::string ambiguous(const std::string& name) { return name + " is ambiguous - use the CLI"; }

// The error_code overload keeps a failed lookup from throwing; such a path simply counts as no
// directory, as does an empty one.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// The directory a resume starts in: the stored one while it exists, else the
// workspace's first origin; `missing` tells that the stored one is gone.
std::string member_resume_cwd(const squad::Squad* s, const std::string& stored, bool& missing) {
  missing = false;
  if (is_dir(stored)) return stored;
  // An empty stored path was never there to lose, so it does not count as missing.
  missing = !stored.empty();
  if (s && !s->origins.empty()) return s->origins.front();
  // With no origin to fall back on, the stored path is returned even when it is gone, so a caller
  // can get a directory that does not exist.
  return stored;
}

// The workspace owning `dir` with the longest origin; the first on equal lengths.
std::optional<uint64_t> owning_workspace(const squad::Session& ws, const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::optional<uint64_t> best;
  size_t best_len = 0;
  // If three workspaces give lengths 2, 6 and 6, the second wins: 6 beats 2, and the strict
  // comparison keeps the third from replacing it.
  for (const auto& s : ws.squads)
    if (const auto len = s.owning_origin_len(dir); len && (!best || *len > best_len)) {
      best = s.id;
      best_len = *len;
    }
  return best;
}

// A member's registry rows: the member's session decides when it names one, else its worker name.
bool row_matches_member(const mux_agents::RegistryAgent& row, const squad_store::StoredMember& m,
                        const std::string& worker) {
  // Once a session is stored, the name is not looked at: a renamed row of that session still
  // matches, and a row with the same name but another session does not. The harness narrows the
  // match only when the member has one.
  if (m.harness_session_id && !m.harness_session_id->empty()) {
    const auto session = ra::row_session(row);
    return session == m.harness_session_id && (!m.harness || row.harness == m.harness);
  }
  return row.name == worker;
}

}  // namespace

// Tries the screen, then the detached panes, then the registry row; the first that settles the
// request calls done and returns. When a task must run first, done gets pending and the request
// itself is not kept. The resolved handler later asks again by name, with the answer waiting in a
// stash slot, and the whole walk is repeated.
void Core::resume_one(const ResumeRequest& req, ResumeDone done) {
  const std::string& name = req.name;
  // 1. Already on screen.
  if (auto it = members_.worker_panes.find(name); it != members_.worker_panes.end()) {
    if (it->second.size() > 1) return done(*this, refused(ambiguous(name)));
    if (it->second.size() == 1) {
      const uint64_t pane = it->second.front();
      // A pane id that panes_ no longer knows is stale, so the index entry is erased and the
      // search goes on. A pane that exists but sits in no tab, as a detached one does, also falls
      // through and is found in step 3.
      if (!panes_.count(pane)) {
        members_.worker_panes.erase(it);
      } else if (const auto at = ws_.find_pane(pane)) {
        ResumeOutcome o = of_kind(Kind::already_live);
        o.pane = pane;
        o.squad = at->first;
        o.tab = ws_.squad(at->first)->tabs[at->second].id;
        return done(*this, o);
      }
    }
  }
  // 2. The member, when none was named: the one live member of that worker name.
  std::optional<squad_store::StoredMember> member = req.member;
  // Stays empty when the request brought its own member, so the member's workspace in step 11
  // counts only for a member looked up here.
  std::optional<uint64_t> member_squad;
  if (!member) {
    std::vector<std::pair<uint64_t, squad_store::StoredMember>> found;
    for (const auto& [squad_id, list] : members_.squad_members)
      for (const auto& m : list)
        if (m.worker == name && !m.tombstone) found.emplace_back(squad_id, m);
    // The same worker name in two workspaces cannot be settled by name alone, so the resume is
    // refused instead of picking one.
    if (found.size() > 1) return done(*this, refused(ambiguous(name)));
    if (found.size() == 1) {
      member_squad = found[0].first;
      member = found[0].second;
    }
  }
  // 3. A detached pane of the agent.
  std::vector<uint64_t> held_back;
  // With a member known, a pane must match it as well as the worker name; without one, the name
  // alone is enough.
  for (const auto& [pane, d] : detached_)
    if (d.worker == name && (!member || d.matches_member(*member))) held_back.push_back(pane);
  if (held_back.size() > 1) return done(*this, refused(ambiguous(name)));
  if (held_back.size() == 1) {
    // The dry run has to answer here, because reattach_detached changes the tab tree at once.
    if (req.dry_run) return done(*this, of_kind(Kind::dry_run_ok));
    return reattach_detached(held_back.front(), req, done);
  }
  // 4-5. The journal, then the registry row.
  const auto& journal = spawn_journal(true);
  // These point into agent_rows_, so nothing that rebuilds that list may run before the last use
  // of row below.
  std::vector<const mux_agents::RegistryAgent*> rows;
  const std::string worker = member && member->worker ? *member->worker : name;
  for (const auto& row : agent_rows_)
    if (member ? row_matches_member(row, *member, worker) : row.name == name) rows.push_back(&row);
  if (rows.empty()) return done(*this, refused("no such agent"));
  if (rows.size() > 1) return done(*this, refused(ambiguous(name)));
  const mux_agents::RegistryAgent& row = *rows.front();
  // 6-8. A live pane of the session elsewhere, then the row's disposition.
  std::optional<std::string> why;
  std::optional<HeldWorker> held;
  // A pane id means something only within its own session, so a row bound to another session's
  // pane goes on to the disposition check. This test also catches a pane on screen that the name
  // index in step 1 did not list.
  if (row.mux && row.mux->session == session_ && panes_.count(row.mux->pane_id) && ws_.find_pane(row.mux->pane_id)) {
    why = "session already has a live pane " + std::to_string(row.mux->pane_id);
  } else {
    const bool form = row.harness && ra::resume_form(*row.harness);
    if (const auto reason = ra::row_resume_disposition(row, ra::PaneEvidence{}, form)) {
      why = std::string(ra::disposition_text(*reason));
    } else {
      held = ra::worker_facts(row);
      // The row's own facts come first; a journal receipt stands in only when they are lacking and
      // a member is there to match it against. The receipt then takes the name that was asked for.
      if (!held && member)
        if (auto receipt = mux_agents::detached::receipt_for_member(journal.held, *member)) {
          held = std::move(*receipt);
          held->name = name;
        }
    }
  }
  // Each path that sets why leaves held empty, so this one test covers them all. A journal error
  // is told before the row's own reason, and the general sentence comes last.
  if (!held) return done(*this, refused(journal.error ? *journal.error : why ? *why : "agent is not resumable"));
  // 9. A member names the worker the pane is for.
  if (member && member->worker) held->name = *member->worker;
  // 10. A dry run stops before anything starts.
  if (req.dry_run) return done(*this, of_kind(Kind::dry_run_ok));
  // 11. The workspace: the one owning the row's directory, else the member's, else the held directory's.
  std::optional<uint64_t> target = owning_workspace(ws_, row.cwd);
  // The member's workspace id counts only while that workspace still exists; otherwise the search
  // moves on to the held directory, and at the end to the workspace of the request.
  if (!target && member_squad && ws_.squad(*member_squad)) target = member_squad;
  if (!target) target = owning_workspace(ws_, held->cwd);
  const uint64_t squad_id = target.value_or(req.squad);
  const std::optional<uint64_t> client = req.client;
  // 12. A Claude session enters through its re-entry plan.
  if (held->provider == "claude") {
    // On the first pass the slot is empty, so the plan is fetched and the caller told pending.
    // reentry_resolved fills the slot and comes back through here, and that second pass goes on
    // below.
    if (!stashed_verdict_) {
      if (!start_reentry_task(client, row.name, std::nullopt))
        return done(*this, refused("resume failed: this server runs no background tasks"));
      return done(*this, of_kind(Kind::pending));
    }
    auto verdict = std::move(stashed_verdict_);
    // Moving from an optional leaves it engaged, so without this reset the next Claude resume
    // would take the spent verdict for a fresh one.
    stashed_verdict_.reset();
    return resume_worker_into(*held, squad_id, req.rows, req.cols, std::move(verdict), std::nullopt, std::nullopt,
                              std::move(done));
  }
  // 13. Any other harness resumes by the command line `jiv-agents resume-argv` gives.
  if (!stashed_argv_) {
    // The workspace is chosen before the task starts because the command line is built for a
    // directory in it. The replay chooses it anew.
    if (!start_resume_argv_task(client, row.name, *held, squad_id, std::nullopt))
      return done(*this, refused("resume failed: this server runs no background tasks"));
    return done(*this, of_kind(Kind::pending));
  }
  std::vector<std::string> argv = std::move(stashed_argv_->argv);
  // The slot would still count as filled after the move, and the next resume would start with an
  // empty command line.
  stashed_argv_.reset();
  resume_worker_into(*held, squad_id, req.rows, req.cols, std::nullopt, std::move(argv), std::nullopt,
                     std::move(done));
}

// Runs the plan on a detached thread that touches no Core state: all it needs is captured by
// value, and the result comes back as a message through the inbox. Without an inbox nothing starts
// and false is returned, so the caller must report that itself. The lambda is mutable because the
// two callbacks are moved on into the message.
bool Core::start_reentry_task(std::optional<uint64_t> client, const std::string& row_name,
                              std::optional<uint64_t> held_pane, std::function<void(Core&)> gesture,
                              std::function<void(Core&)> refused) {
  if (!inbox_) return false;
  std::thread([inbox = inbox_, agents = agents_program(), client, row_name, held_pane, gesture = std::move(gesture),
               refused = std::move(refused)]() mutable {
    auto result = aa::run_reentry_plan(agents, aa::kPlanTimeout, row_name, "revive");
    (void)inbox->send_waiting(msg::ReentryResolved{client.value_or(0), std::move(result), row_name, held_pane,
                                                   std::move(gesture), std::move(refused)});
  }).detach();
  return true;
}

bool Core::start_resume_argv_task(std::optional<uint64_t> client, const std::string& row_name, const HeldWorker& held,
                                  uint64_t squad_id, std::optional<uint64_t> held_pane) {
  if (!inbox_) return false;
  bool missing = false;
  // Worked out before the thread starts, so the thread needs no access to ws_.
  const std::string dir = member_resume_cwd(ws_.squad(squad_id), held.cwd, missing);
  std::thread([inbox = inbox_, agents = agents_program(), client, row_name, h = held, dir, missing, held_pane] {
    const auto command = ra::resume_argv_command(agents, h.provider, h.harness_session_id, dir, !missing);
    const auto fallback = ra::resume_argv_for(h.provider, h.harness_session_id);
    // Only a placeholder, as the result needs some value at first; both branches below overwrite
    // it.
    Result<ra::ResumeAnswer, std::string> answer = Err(std::string());
    // When the command cannot be built, the locally known form is used and marked as a fallback.
    // The command's error is reported only if there is no local form either.
    if (!command) {
      answer = fallback ? Result<ra::ResumeAnswer, std::string>(ra::ResumeAnswer{*fallback, true})
                        : Result<ra::ResumeAnswer, std::string>(Err(command.error()));
    } else {
      const auto run = aa::run_child((*command)[0], {command->begin() + 1, command->end()}, aa::kPlanTimeout);
      // Stays empty both when the child gave no run and when it timed out; the run.has_value()
      // passed below tells the reader which of the two it was.
      std::optional<mux_agents::dispatch_launch::CapturedRun> done_run;
      if (run && !run->timed_out)
        done_run = mux_agents::dispatch_launch::CapturedRun{text::utf8_lossy(run->out), text::utf8_lossy(run->err),
                                                            run->success(), run->exit_code().value_or(-1), false};
      answer = ra::read_resume_reply(done_run, run.has_value(), h.provider, fallback);
    }
    (void)inbox->send_waiting(msg::ResumeArgvResolved{client.value_or(0), std::move(answer), row_name, held_pane});
  }).detach();
  return true;
}

// All checks come before the first change, so a failed reattach leaves the pane detached as it
// was. done is taken by reference because it is called before this returns.
void Core::reattach_detached(uint64_t pane, const ResumeRequest& req, ResumeDone& done) {
  const auto fail = [&](const std::string& why) { done(*this, refused("reattach failed: " + why)); };
  const auto it = detached_.find(pane);
  if (it == detached_.end()) return fail("no detached pane: " + std::to_string(pane));
  const auto entry = panes_.find(pane);
  // The program may have ended while its pane was detached, so finding the entry is not enough;
  // the child must still be alive.
  if (entry == panes_.end() || !entry->second.child || !entry->second.child->is_child_alive())
    return fail("detached pane " + std::to_string(pane) + " is no longer live");
  // A copy, because the entry is erased from detached_ below while the record is still needed to
  // bind and persist the member.
  const auto record = it->second;
  // The pane goes back to its own workspace, else the one owning its directory, else the one asked for.
  std::optional<uint64_t> target = owning_workspace(ws_, record.cwd);
  squad::Squad* s = ws_.squad(record.squad_id);
  if (!s) s = ws_.squad(target.value_or(req.squad));
  if (!s) return fail("target workspace no longer exists");
  tree::Tab tab;
  tab.root = tree::Node::leaf(pane);
  tab.id = next_tab_id();
  tab.focus = pane;
  tab.name = record.tab_name;
  s->tabs.push_back(std::move(tab));
  detached_.erase(it);
  mux_agents::members::bind_worker_pane(members_, record, pane);
  // The false takes back the detached mark that detach_worker_pane stored with true.
  mux_agents::members::persist_detached_member(members_, record, false);
  mark_topology_dirty();
  ResumeOutcome o = of_kind(Kind::resumed);
  o.pane = pane;
  o.squad = s->id;
  o.tab = s->tabs.back().id;
  done(*this, o);
}

// Picks the words to run from the verdict, then the given argv, then the local form, and starts
// them in a new pane. What follows the spawn happens in its callback: placing the pane, recording
// the member and answering. With fill set, the pane goes into that held slot instead of a new tab.
void Core::resume_worker_into(const HeldWorker& held, uint64_t squad_id, uint16_t rows, uint16_t cols,
                              std::optional<Verdict> verdict, std::optional<std::vector<std::string>> argv,
                              std::optional<uint64_t> fill, ResumeDone done) {
  const auto fail = [&](const std::string& why) { done(*this, refused("resume failed: " + why)); };
  if (!ra::resume_form(held.provider)) return fail("agent harness has no resume form");
  bool missing = false;
  // The directory is looked up again here, because it may have vanished while a task was fetching
  // the command line.
  const std::string cwd = member_resume_cwd(ws_.squad(squad_id), held.cwd, missing);
  std::optional<std::string> notice;
  if (missing) notice = "resume: " + held.name + "'s directory " + held.cwd + " is gone; resuming at " + cwd;
  std::vector<std::string> words;
  if (verdict) {
    words = verdict->prefixed_argv();
  } else if (argv) {
    words = std::move(*argv);
  } else {
    auto local = ra::resume_argv_for(held.provider, held.harness_session_id);
    if (!local) return fail(local.error());
    words = std::move(*local);
  }
  SpawnOrder order;
  order.argv = words;
  order.cwd = cwd;
  order.rows = rows;
  order.cols = cols;
  // Everything is captured by value, since the callback may run after this function has returned.
  spawn_then(std::move(order), std::nullopt,
             [held, squad_id, cwd, notice, fill, done = std::move(done)](Core& core, Result<uint64_t, std::string> r) {
               if (!r) {
                 done(core, refused("resume failed: " + r.error()));
                 return false;
               }
               const uint64_t pane = *r;
               const auto placed = fill ? core.fill_held_slot(*fill, squad_id, pane) : core.append_resumed_tab(squad_id, pane);
               if (!placed) {
                 // The pane exists by now but found no place in the workspace, so its entry is
                 // dropped before the refusal goes out; otherwise it would stay behind without a
                 // tab.
                 core.drop_pane_entry(pane, true);
                 done(core, refused("resume failed: " + placed.error()));
                 return false;
               }
               const uint64_t tab = *placed;
               // detach_worker_pane reads the worker from this name, so a pane left unnamed could
               // not be detached later.
               if (auto e = core.panes_.find(pane); e != core.panes_.end()) e->second.name = held.name;
               mux_agents::members::WorkerRecord rec;
               rec.squad = squad_id;
               rec.worker = held.name;
               rec.pane = pane;
               rec.cwd = cwd;
               rec.session = held.harness_session_id;
               mux_agents::members::record_worker_member(core.members_, rec, core.agent_rows_);
               // The key is harness and session together. An older pane stored under it is
               // replaced, so the index points to the pane just started.
               core.members_.session_panes[{held.provider, held.harness_session_id}] = pane;
               core.mark_topology_dirty();
               core.flush_topology();
               ResumeOutcome o = of_kind(Kind::resumed);
               o.notice = notice;
               o.pane = pane;
               o.squad = squad_id;
               o.tab = tab;
               done(core, o);
               return false;
             });
}

// Serves both the client's first ask and the replay after a task. The workspace and size are read
// from the client each time, so a replay uses what holds then, and a client that has left
// meanwhile ends it quietly.
void Core::resume_for_client(uint64_t client, const std::string& name) {
  const Client* c = find(client);
  if (!c) return;
  ResumeRequest req;
  req.name = name;
  req.client = client;
  req.squad = c->view_squad;
  // Each side falls back by itself: 0 rows and 120 columns give 24 by 120.
  req.rows = c->rows ? c->rows : 24;
  req.cols = c->cols ? c->cols : 80;
  resume_one(req, [client, name](Core& core, ResumeOutcome o) {
    const auto show = [&](const std::string& text) {
      core.set_view(client, o.squad, o.tab);
      // The view alone picks only the tab; the focus inside it is moved too, so that the resumed
      // pane is the focused one in a tab that holds several.
      if (auto at = core.ws_.find_tab(o.tab))
        if (squad::Squad* s = core.ws_.squad(at->first)) s->tabs[at->second].focus = o.pane;
      core.push_layout(true);
      core.notice(client, text);
    };
    switch (o.kind) {
      case Kind::resumed:
        if (o.notice) core.notice(client, *o.notice);
        show("resumed " + name);
        break;
      case Kind::already_live:
        show("already resumed; focused existing pane");
        break;
      case Kind::refused:
        core.notice(client, o.error);
        break;
      // Nothing is said while a task runs, since its resolved handler will either report the error
      // or replay the resume.
      case Kind::pending:
      case Kind::dry_run_ok:
        break;
    }
  });
}

void Core::reentry_resolved(msg::ReentryResolved m) {
  // A failed plan is not replayed. The refused callback, where one was given, is how the waiting
  // gesture learns of it.
  if (!m.result) {
    notice(m.client, m.result.error());
    if (m.refused) m.refused(*this);
    return;
  }
  // The slot must be filled before the replay, which looks for it. Without it the replay would
  // start the same task again.
  stashed_verdict_ = std::move(*m.result);
  if (m.gesture)
    m.gesture(*this);
  else if (m.held_pane)
    focus_held_pane(m.client, *m.held_pane);
  else
    resume_for_client(m.client, m.name);
  // The slot lives only for the replay it was fetched for, used or not.
  stashed_verdict_.reset();
}

// There are three answers: a command line to run now; an empty optional, meaning that a task was
// started and the gesture will be run again with its verdict; or an error. A caller that gets the
// empty optional must stop there and leave the rest to its callbacks.
Result<std::optional<Core::GestureArgv>, std::string> Core::attach_gesture_argv(
    uint64_t client, const std::string& attach_id, const mux_agents::RegistryAgent& row,
    std::function<void(Core&)> gesture, std::function<void(Core&)> refused) {
  // 1. The verdict the replay brought answers at once.
  if (stashed_verdict_) {
    auto verdict = std::move(*stashed_verdict_);
    // Cleared at once, so that a second attach within the same replay cannot enter with this
    // session's verdict.
    stashed_verdict_.reset();
    return std::optional<GestureArgv>(GestureArgv{verdict.prefixed_argv(), verdict.claude_config_dir});
  }
  // 2. A Claude session is entered the way its plan says, never by a command line guessed here.
  if (row.harness == "claude") {
    // Both callbacks go to the task and may run long after the caller has returned, so they must
    // not hold references to its locals.
    if (!start_reentry_task(client, row.name, std::nullopt, std::move(gesture), std::move(refused)))
      return Err(std::string("this server runs no background tasks"));
    return std::optional<GestureArgv>();
  }
  // 3. Any other harness attaches by its declared form, in its account's directory.
  const auto config = attach_account_ctx(attach_id);
  auto argv = portal_reach::viewer_argv(row, config);
  if (!argv) return Err(std::move(argv.error()));
  return std::optional<GestureArgv>(GestureArgv{std::move(*argv), config});
}

void Core::resume_argv_resolved(msg::ResumeArgvResolved m) {
  if (!m.result) {
    notice(m.client, m.result.error());
    return;
  }
  // A fallback answer still resumes the agent, but the client is told first what the command line
  // lacks.
  if (m.result->fallback)
    notice(m.client,
           "resume: resuming without the writable-roots grant (resume-argv unavailable); a linked-worktree commit may "
           "fail");
  stashed_argv_ = std::move(*m.result);
  if (m.held_pane)
    focus_held_pane(m.client, *m.held_pane);
  else
    resume_for_client(m.client, m.name);
  // Cleared even if the replay did not need it, for example because the pane had appeared on
  // screen meanwhile. Left in place, it would give the next agent resumed this one's command line.
  stashed_argv_.reset();
}

// Fetches the plans of many members in one task. The replay travels with it and comes back
// unchanged in the message, telling plan_batch_resolved what to go on with. On false nothing was
// started and the replay is gone.
bool Core::resolve_plan_batch(uint64_t client, std::vector<std::pair<std::string, std::string>> members,
                              msg::BatchReplay replay) {
  if (!inbox_) return false;
  std::thread([inbox = inbox_, agents = agents_program(), client, members = std::move(members),
               replay = std::move(replay)]() mutable {
    auto results = aa::run_plan_batch(agents, aa::kPlanTimeout, members);
    (void)inbox->send_waiting(msg::PlanBatchResolved{client, std::move(results), std::move(replay)});
  }).detach();
  return true;
}

void Core::plan_batch_resolved(msg::PlanBatchResolved m) {
  // A batch's answers replace whatever an earlier batch left staged.
  plan_verdicts_ = std::move(m.results);
  if (const auto* recruit = std::get_if<msg::RecruitReplay>(&m.replay)) {
    // Raised only around the command call, which issues the recruit again with the same workspace
    // and ids, so that it can be told from a first ask.
    recruit_replaying_ = true;
    proto::List ids;
    for (const auto& id : recruit->ids) ids.items.emplace_back(id);
    (void)command(m.client, proto::Command{proto::CommandVariant::RecruitAgents,
                                           {proto::Value(recruit->squad), proto::Value(std::move(ids))}});
    recruit_replaying_ = false;
    return;
  }
  // std::get throws for a replay of another kind, so a new kind needs its own branch above this
  // line.
  startup_restore_replay(std::get<msg::StartupRestoreReplay>(m.replay));
}

Result<std::pair<std::vector<std::string>, std::optional<std::string>>, std::string> Core::staged_batch_argv(
    const std::string& key, const std::optional<std::string>& account, const std::optional<std::string>& config_dir) {
  const auto staged = plan_verdicts_.find(key);
  // No staged verdict means a plain attach command in the account directory the caller gave. A
  // staged one brings its own directory, which is returned in place of that.
  if (staged == plan_verdicts_.end()) {
    auto argv = mux_agents::argv_facts::attach_argv_for(std::string("claude"), key, account, config_dir);
    if (!argv) return Err(std::string("it has no attach command"));
    return std::pair{std::move(*argv), config_dir};
  }
  // A staged verdict serves one argv only: the next ask for this key attaches plainly.
  auto verdict = std::move(staged->second);
  // Erased before the verdict is checked, so a failed one is reported once as well and does not
  // block the key for good.
  plan_verdicts_.erase(staged);
  if (!verdict) return Err(std::move(verdict.error()));
  return std::pair{verdict->prefixed_argv(), verdict->claude_config_dir};
}

void Core::respawn_agent(uint64_t client, const std::string& label) {
  auto row = resolve_lifecycle_target(label);
  if (!row) return notice(client, row.error());
  // The agent side resumes the row by its name and does all the work; the server only reports.
  start_verb_task(client, [program = agents_program(), name = (*row)->name] {
    return aa::render_resume_notice(name, aa::run_agent_verb(program, aa::kRespawnTimeout, "resume", name));
  });
}

// Takes a pane off the screen but leaves its panes_ entry and child alone, so the program runs on.
// All the checks come before the tree is touched, and the record kept in detached_ is what
// resume_one later finds by worker name.
void Core::detach_worker_pane(uint64_t client, uint64_t pane) {
  const auto entry = panes_.find(pane);
  if (entry == panes_.end()) return notice(client, "no such pane: " + std::to_string(pane));
  const auto& worker = entry->second.name;
  // Both directions must agree: the pane carries a worker name, and the index lists the pane under
  // that name. Either one alone is turned down.
  const auto bound = worker ? members_.worker_panes.find(*worker) : members_.worker_panes.end();
  if (!worker || bound == members_.worker_panes.end() ||
      std::find(bound->second.begin(), bound->second.end(), pane) == bound->second.end())
    return notice(client, "pane " + std::to_string(pane) + " has no worker mapping");
  if (!entry->second.child || !entry->second.child->is_child_alive())
    return notice(client, "pane " + std::to_string(pane) + " is no longer live");
  // The live row the pane hosts: bound by this session's pane, else by the member indexes.
  const auto hosted = agents_view::selections::pane_bound(
      agent_rows_, session_, pane, [this](const mux_agents::RegistryAgent& a) { return worker_pane_for_agent(a); });
  // Exactly one row may match, because the record is built from it; with two, the pane could later
  // be resumed as the wrong agent.
  if (hosted.size() != 1) {
    if (hosted.empty()) return notice(client, "pane " + std::to_string(pane) + " has no unique live worker row");
    return notice(client, "pane " + std::to_string(pane) + " has no unique live worker row (matches: " +
                              std::to_string(hosted.size()) + ", session: " + session_ + ")");
  }
  const auto at = ws_.find_pane(pane);
  if (!at) return notice(client, tree::MoveError{tree::MoveError::Kind::PaneGone}.message());
  squad::Squad* s = ws_.squad(at->first);
  tree::Tab& tab = s->tabs[at->second];
  // Copied out because tab is a reference into the workspace: removing the tab below ends its
  // life, while the id is still needed to drop its size.
  const std::optional<std::string> tab_name = tab.name;
  const uint64_t tab_id = tab.id;
  const auto area = tab_area(tab_id);
  const auto outcome = tree::detach_leaf(tab, tree::Rect{0, 0, area.first, area.second}, pane);
  if (outcome.kind == tree::DetachOutcome::Kind::Refused) return notice(client, outcome.error.message());
  auto record = mux_agents::detached::DetachedPane::from_agent(*hosted.front(), s->id, s->name.value_or(""), s->key,
                                                               s->origins, tab_name);
  // The pane's own worker name replaces what the row gave, since resume_one compares this field
  // with the name asked for.
  record.worker = *worker;
  // Taking the last pane leaves an empty tab, so the tab goes too, along with its stored size. A
  // tab with other panes stays.
  if (outcome.kind == tree::DetachOutcome::Kind::LastPane) {
    (void)ws_.remove_tab(at->first, at->second);
    tab_sizes_.erase(tab_id);
  }
  detached_[pane] = record;
  mux_agents::members::persist_detached_member(members_, record, true);
  // A view may still be on the tab just removed, so the views are put right before the layout is
  // pushed.
  reanchor_views();
  mark_topology_dirty();
  flush_topology();
  push_layout(true);
}

}  // namespace jiv::mux_server
