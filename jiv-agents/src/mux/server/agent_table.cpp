// The agent table every layout carries: the Core's
// panes, workspaces and rows gathered for the join of the agent row table.
#include "mux/agents/resume_forms.h"
#include "mux/agents/row_table.h"
#include "mux/server/core.h"
#include "mux/server/rows_feed.h"
#include "mux/tree/tree.h"

namespace jiv::mux_server {

namespace {

namespace rt = mux_agents::row_table;

// Marks are checked first: without them, having no blocks proves nothing and must not read as
// empty or idle. With marks, an open block means running, only closed blocks mean idle, and no
// blocks at all mean empty.
proto::PaneActivity activity_of(const vt::Pane& term) {
  if (!term.marks_seen()) return proto::PaneActivity::unmeasured;
  if (term.open_block()) return proto::PaneActivity::running;
  return term.blocks().empty() ? proto::PaneActivity::empty : proto::PaneActivity::idle;
}

}  // namespace

// A recorded worker name wins, even an empty one; "shell" is used only when the directory gives no
// base name.
std::string Core::pane_row_label(const PaneEntry& entry) {
  return entry.name ? *entry.name : rt::cwd_base(entry.cwd).value_or("shell");
}

// The inputs hold pointers into the Core and callbacks that capture it, which is sound because the
// join runs before this returns. Though const, each call also adds a sample to the shared activity
// rings.
std::vector<proto::AgentRow> Core::agent_row_table() const {
  rt::Inputs in;
  in.session = session_;
  for (const auto& s : ws_.squads) {
    in.workspaces.push_back({s.id, s.name, s.origins});
    for (const auto& tab : s.tabs)
      for (const uint64_t pane : tree::leaves(tab.root)) in.tree.push_back({s.id, tab.id, pane});
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, entry] : panes_) {
    rt::PaneFacts f;
    f.cwd = entry.cwd;
    f.label = pane_row_label(entry);
    f.account = entry.account;
    f.refused_worker = entry.refused_worker.has_value();
    if (entry.terminal) f.activity = activity_of(*entry.terminal);
    // Whole seconds, rounded down: 1.9 s gives 1. The steady clock never runs backwards, so an
    // earlier output time cannot give a negative span, which the unsigned cast would turn into a
    // huge one.
    f.idle_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_output_at).count());
    in.panes.emplace(id, std::move(f));
  }
  // The sessions a live tab pane resumes whose harness still runs there (its
  // shell at a prompt would mean the harness has gone), read once per table.
  std::set<std::string> running_sessions;
  for (const auto& [id, entry] : panes_) {
    if (!entry.resume_target || !entry.terminal || !entry.child || !ws_.find_pane(id)) continue;
    const auto act = activity_of(*entry.terminal);
    // Unmeasured passes because a pane without marks cannot show that its harness left; the
    // liveness check below then decides alone.
    if (act != proto::PaneActivity::unmeasured && act != proto::PaneActivity::running) continue;
    if (entry.child->is_child_alive()) running_sessions.insert(*entry.resume_target);
  }
  in.pane_evidence = [running = std::move(running_sessions)](const mux_agents::RegistryAgent& a) {
    mux_agents::resume_argv::PaneEvidence ev;
    const auto session = mux_agents::resume_argv::row_session(a);
    // A row with no session id, or an empty one, never counts as running, whatever the set holds.
    ev.live_running_session = session && !session->empty() && running.count(*session) > 0;
    return ev;
  };
  in.seen = seen_done_;
  in.attach_panes = members_.attach_panes;
  in.squad_members = members_.squad_members;
  in.external = external_lifecycle_;
  in.worker_pane_for_agent = [this](const mux_agents::RegistryAgent& a) { return worker_pane_for_agent(a); };
  in.rows = &agent_rows_;
  in.truth = &truth_readings_;
  // Empty both when the row has no tail key and when nothing is stored under its key.
  in.tail_of = [this](const mux_agents::RegistryAgent& a) -> std::optional<std::string> {
    if (const auto key = tail_key_of(a))
      if (const auto t = tails_.find(*key); t != tails_.end()) return t->second;
    return std::nullopt;
  };
  in.workspace_at = [this](const mux_agents::RegistryAgent& a) { return workspace_at(a); };
  in.portal_marker = [this](const mux_agents::RegistryAgent& a) { return row_portal_marker(a); };
  for (const auto& [seat, portal] : seats_.portals) in.portal_panes.insert(portal.viewer_pane);
  auto& rings = mux_agents::row_set::rings();
  // Sampled before the join, which reads the rings through in.activity, and with the same `now` as
  // the idle times, so both describe one moment.
  rings.sample(agent_rows_, now);
  in.activity = &rings;
  return rt::agent_rows(in);
}

}  // namespace jiv::mux_server
