// A Claude attach ends for many reasons besides the session's own end (the
// attach client crashed, its terminal went away). While some live process still
// carries the session, a portal seat or an agent pane gets a fresh attach in the
// dead pane's place instead of a parked screen or a close.
#include "mux/server/viewer_replay.h"

#include <algorithm>

#include "mux/agents/argv_facts.h"
#include "mux/rows/argv_witness.h"
#include "mux/rows/selections.h"
#include "mux/server/core.h"
#include "mux/tree/ops.h"

namespace jiv::mux_server {

namespace viewer_replay {

std::optional<AttachReplay> attach_replay_for(const agents_view::RegistryAgent& row, const std::string& attach_id,
                                              const std::optional<std::vector<std::string>>& live_argvs,
                                              const std::optional<std::string>& config_dir) {
  if (row.harness != "claude" || !row.claude_session_uuid || row.claude_session_uuid->empty()) return std::nullopt;
  // An unreadable process table proves nothing carries the session.
  if (!live_argvs) return std::nullopt;
  const std::string& uuid = *row.claude_session_uuid;
  if (std::none_of(live_argvs->begin(), live_argvs->end(),
                   [&](const std::string& line) { return line.find(uuid) != std::string::npos; }))
    return std::nullopt;
  auto argv = mux_agents::argv_facts::attach_argv_for(std::string("claude"), attach_id, row.account, config_dir);
  if (!argv || argv->empty()) return std::nullopt;
  return AttachReplay{attach_id, std::move(*argv), row.name};
}

}  // namespace viewer_replay

std::optional<viewer_replay::AttachReplay> Core::attach_replay_argv(const std::string& attach_id,
                                                                    const mux_agents::RegistryAgent& row) const {
  return viewer_replay::attach_replay_for(row, attach_id, mux_rows::argv_witness::live_process_argvs(),
                                          attach_account_ctx(attach_id));
}

bool Core::reattach_portal_seat(uint8_t seat, uint64_t pane, const std::string& message) {
  const auto where = ws_.find_pane(pane);
  const squad::Squad* s = where ? ws_.squad(where->first) : nullptr;
  if (!s || !seats_.portals.count(seat) || !panes_.count(pane)) return false;
  std::erase_if(replayed_viewers_, [this](uint64_t p) { return !panes_.count(p); });
  if (replayed_viewers_.erase(pane)) return false;
  const std::string key = seats_.portals.at(seat).row_key;
  // The seat's row must be the only one answering its key: a second makes it none.
  const mux_agents::RegistryAgent* row = agents_view::selections::row_for_pane(agent_rows_, key);
  if (!row || row->name.empty() || !row->attach_id) return false;
  std::vector<mux_agents::RegistryAgent> others;
  for (const auto& r : agent_rows_)
    if (&r != row) others.push_back(r);
  if (agents_view::selections::row_for_pane(others, key)) return false;
  auto replay = attach_replay_argv(*row->attach_id, *row);
  if (!replay) return false;
  const PaneEntry& entry = panes_.at(pane);
  SpawnOrder order;
  order.argv = replay->argv;
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  order.rows = entry.rows ? entry.rows : 24;
  order.cols = entry.cols ? entry.cols : 80;
  auto inside = std::make_shared<bool>(true);
  auto refused_at_once = std::make_shared<bool>(false);
  parking_.insert(pane);
  spawn_then(std::move(order), std::nullopt,
             [inside, refused_at_once, seat, pane, message, replay = *replay](Core& core,
                                                                             Result<uint64_t, std::string> r) {
               if (*inside && !r) {
                 *refused_at_once = true;
                 return false;
               }
               core.parking_.erase(pane);
               const auto seat_it = core.seats_.portals.find(seat);
               const bool still = seat_it != core.seats_.portals.end() && seat_it->second.viewer_pane == pane &&
                                  core.panes_.count(pane) && core.ws_.find_pane(pane);
               if (r && still) {
                 const uint64_t fresh = *r;
                 const auto at = core.ws_.find_pane(pane);
                 tree::Tab& tab = core.ws_.squad(at->first)->tabs[at->second];
                 if (tree::replace_leaf_node(tab.root, pane, fresh)) {
                   if (tab.focus == pane) tab.focus = fresh;
                   seat_it->second.viewer_pane = fresh;
                   if (auto e = core.panes_.find(fresh); e != core.panes_.end()) e->second.name = replay.name;
                   core.viewer_panes_[replay.attach_id] = fresh;
                   core.replayed_viewers_.insert(fresh);
                   core.emit_pane_closed(pane, at->first, "viewer_died", message + " (resumed session re-attached)");
                   core.drop_pane_entry(pane, true);
                   core.push_layout(true);
                   const std::string said = "portal " + std::to_string(seat) + ": session resumed - re-attached";
                   core.write_restore_message(fresh, said);
                   core.notice_all(said);
                   return false;
                 }
               }
               if (r) core.drop_pane_entry(*r, true);
               if (!still) return false;
               // The replay did not take: the seat is parked as any ended viewer's.
               if (core.park_portal_seat(seat, pane, message)) return false;
               return core.close_pane_now(pane, message, false, false);
             });
  *inside = false;
  if (*refused_at_once) {
    parking_.erase(pane);
    return false;
  }
  return true;
}

bool Core::reattach_agent_pane(uint64_t pane, const std::string& message) {
  const auto where = ws_.find_pane(pane);
  const squad::Squad* s = where ? ws_.squad(where->first) : nullptr;
  const auto it = panes_.find(pane);
  if (!s || it == panes_.end() || !it->second.name || !it->second.command || it->second.view_transient) return false;
  std::erase_if(replayed_viewers_, [this](uint64_t p) { return !panes_.count(p); });
  if (replayed_viewers_.erase(pane)) return false;
  const std::string name = *it->second.name;
  // A row another session hosts, or one that ended, is not this pane's to bring back.
  const auto row = std::find_if(agent_rows_.begin(), agent_rows_.end(), [&](const mux_agents::RegistryAgent& r) {
    return !r.mux && !r.exited && r.name == name;
  });
  if (row == agent_rows_.end() || !row->attach_id) return false;
  auto replay = attach_replay_argv(*row->attach_id, *row);
  if (!replay) return false;
  SpawnOrder order;
  order.argv = replay->argv;
  order.cwd = s->origins.empty() ? std::string() : s->origins.front();
  order.rows = it->second.rows ? it->second.rows : 24;
  order.cols = it->second.cols ? it->second.cols : 80;
  auto inside = std::make_shared<bool>(true);
  auto refused_at_once = std::make_shared<bool>(false);
  parking_.insert(pane);
  spawn_then(std::move(order), std::nullopt,
             [inside, refused_at_once, pane, message, name](Core& core, Result<uint64_t, std::string> r) {
               if (*inside && !r) {
                 *refused_at_once = true;
                 return false;
               }
               core.parking_.erase(pane);
               const auto at = core.ws_.find_pane(pane);
               const bool still = core.panes_.count(pane) && at;
               if (r && still) {
                 const uint64_t fresh = *r;
                 tree::Tab& tab = core.ws_.squad(at->first)->tabs[at->second];
                 if (tree::replace_leaf_node(tab.root, pane, fresh)) {
                   if (tab.focus == pane) tab.focus = fresh;
                   if (auto e = core.panes_.find(fresh); e != core.panes_.end()) e->second.name = name;
                   core.replayed_viewers_.insert(fresh);
                   core.emit_pane_closed(pane, at->first, "viewer_died", message + " (resumed session re-attached)");
                   core.drop_pane_entry(pane, true);
                   core.push_layout(true);
                   const std::string said = name + ": session resumed - re-attached";
                   core.write_restore_message(fresh, said);
                   core.notice_all(said);
                   return false;
                 }
               }
               if (r) core.drop_pane_entry(*r, true);
               return still && core.close_pane_now(pane, message, false, false);
             });
  *inside = false;
  if (*refused_at_once) {
    parking_.erase(pane);
    return false;
  }
  return true;
}

}  // namespace jiv::mux_server
