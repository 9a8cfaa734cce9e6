// A placeholder a workspace restore held for a worker that could not start by
// itself comes to life when the operator focuses it: the worker is resumed from
// its harness session into the placeholder's own slot of the layout, so the tab
// keeps its shape. A Claude worker enters through its re-entry plan, any other
// through `jiv-agents resume-argv`; both answers come back on the Core's queue
// and run the focus again.
#include "mux/agents/resume_forms.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

namespace ra = mux_agents::resume_argv;

Result<uint64_t, std::string> Core::append_resumed_tab(uint64_t squad_id, uint64_t pane) {
  squad::Squad* s = ws_.squad(squad_id);
  if (!s) return Err(std::string("target workspace vanished"));
  append_tab(*s, pane);
  return s->tabs.back().id;
}

Result<uint64_t, std::string> Core::fill_held_slot(uint64_t held_pane, uint64_t squad_id, uint64_t pane) {
  const auto at = ws_.find_pane(held_pane);
  if (!at) return Err(std::string("held pane vanished"));
  if (at->first != squad_id) return Err(std::string("held pane moved to another workspace"));
  tree::Tab& tab = ws_.squad(squad_id)->tabs[at->second];
  if (!tree::replace_leaf_node(tab.root, held_pane, pane)) return Err(std::string("held pane slot vanished"));
  if (tab.focus == held_pane) tab.focus = pane;
  const uint64_t id = tab.id;
  drop_pane_entry(held_pane, true);
  return id;
}

void Core::focus_held_pane(uint64_t client, uint64_t pane) {
  const auto it = held_workers_.find(pane);
  const auto at = ws_.find_pane(pane);
  if (it == held_workers_.end() || !at) return;
  const HeldWorker held = it->second;
  const uint64_t squad_id = at->first;
  const Client* c = find(client);
  const uint16_t rows = c && c->rows ? c->rows : 24, cols = c && c->cols ? c->cols : 80;
  const mux_agents::RegistryAgent* row = nullptr;
  for (const auto& r : agent_rows_)
    if (r.harness == held.provider && ra::row_session(r) == held.harness_session_id) {
      row = &r;
      break;
    }
  if (row && held.provider != "claude" &&
      ra::row_resume_disposition(*row, ra::PaneEvidence{}, ra::resume_form(held.provider))) {
    held_workers_.erase(pane);
    return notice(client, "session is live elsewhere; resume refused");
  }
  std::optional<HeldWorker> facts = row ? ra::worker_facts(*row) : std::nullopt;
  const HeldWorker worker = facts.value_or(held);
  const std::string row_name = row ? row->name : held.name;
  std::optional<mux_agents::spawn_journal::ReentryVerdict> verdict;
  std::optional<std::vector<std::string>> argv;
  const auto no_tasks = [&] {
    held_workers_.erase(pane);
    notice(client, "resume failed: this server runs no background tasks");
  };
  if (worker.provider == "claude") {
    if (!stashed_verdict_) {
      if (!start_reentry_task(client, row_name, pane)) no_tasks();
      return;
    }
    verdict = std::move(stashed_verdict_);
    stashed_verdict_.reset();
  } else {
    if (!stashed_argv_) {
      if (!start_resume_argv_task(client, row_name, worker, squad_id, pane)) no_tasks();
      return;
    }
    argv = std::move(stashed_argv_->argv);
    stashed_argv_.reset();
  }
  resume_worker_into(worker, squad_id, rows, cols, std::move(verdict), std::move(argv), pane,
                     [client, pane, name = worker.name](Core& core, ResumeOutcome o) {
                       if (o.kind != ResumeOutcome::Kind::resumed) {
                         core.held_workers_.erase(pane);
                         return core.notice(client, o.error);
                       }
                       if (o.notice) core.notice(client, *o.notice);
                       core.push_layout(true);
                       core.notice(client, "resumed " + name);
                     });
}

}  // namespace jiv::mux_server
