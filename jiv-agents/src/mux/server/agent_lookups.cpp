// The Core's side of the lookups from a pane to its member or agent row: its
// tables handed to the lookup rules, and the spawn journal they read.
#include "mux/agents/pane_identity.h"
#include "mux/server/core.h"
#include "os/census/census.h"

namespace jiv::mux_server {

namespace lk = mux_agents::lookups;

lk::Tables Core::lookup_tables() const {
  lk::Tables t;
  t.session = session_;
  t.members = &members_;
  t.panes.has_pane = [this](uint64_t pane) { return panes_.count(pane) > 0; };
  t.panes.held_worker_panes = &held_workers_;
  t.rows = &agent_rows_;
  t.seat_id = [this](uint64_t pane, const std::vector<mux_agents::RegistryAgent>& rows) -> std::optional<std::string> {
    const auto seat = portal_of(pane);
    if (!seat) return std::nullopt;
    // A seat whose viewer left the row's session answers for nobody.
    const auto e = panes_.find(pane);
    const auto argv = e != panes_.end() && e->second.pid > 0 ? census::argv_of(e->second.pid) : std::nullopt;
    if (portal_seat_refusal(pane, rows, argv)) return std::nullopt;
    const auto* row = portal_reach::seat_row(rows, seats_.portals.at(*seat).row_key);
    if (!row) return std::nullopt;
    return row->jiv_id ? row->jiv_id : row->harness_session_id;
  };
  return t;
}

const mux_agents::spawn_journal::SpawnJournal& Core::spawn_journal(bool fresh) const {
  // A fresh use reads what the journal gained: a stat of its files when nothing did.
  if (!journal_)
    journal_ = mux_agents::spawn_journal::JournalCache::load();
  else if (fresh)
    journal_->refresh();
  return journal_->journal();
}

std::optional<uint64_t> Core::worker_pane_for_agent(const mux_agents::RegistryAgent& row) const {
  return mux_agents::members::worker_pane_for_agent(members_, row);
}

std::optional<std::string> Core::jiv_id_for_pane_with_agents(uint64_t pane,
                                                             const std::vector<mux_agents::RegistryAgent>& rows) const {
  return lk::jiv_id_for_pane(lookup_tables(), pane, rows);
}

lk::Orphaned Core::orphaned_worker_for_pane(uint64_t pane, const std::vector<mux_agents::RegistryAgent>& rows,
                                            const squad_store::MemberEvidence& evidence) const {
  std::optional<lk::PaneWorker> worker;
  if (const auto e = panes_.find(pane); e != panes_.end())
    worker = lk::PaneWorker{e->second.name, e->second.refused_worker.has_value()};
  // The evidence was just built from the journal, so it is not read again for each pane.
  return lk::orphaned_worker_for_pane(lookup_tables(), pane, worker, rows, evidence, spawn_journal(false),
                                      mux_agents::pane_identity::default_reap_receipts_dir());
}

squad_store::MemberEvidence Core::member_evidence() const {
  return lk::member_evidence(agent_rows_, spawn_journal(), rows_complete_);
}

void Core::mark_seen_if_done(uint64_t pane) {
  if (lk::pane_done(lookup_tables(), pane)) seen_done_.insert(pane);
}

}  // namespace jiv::mux_server
