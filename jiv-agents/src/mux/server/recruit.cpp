// Recruiting agents into a workspace by its name: each agent opens in a tab of
// its own, the workspace is created by the first one that opens, and one notice
// tells the operator how many came and why the others did not. A Claude agent
// enters by its re-entry plan, so the whole recruit first waits for the plans of
// all of them and runs again once they are staged.
#include <algorithm>

#include "base/text/text.h"
#include "mux/server/core.h"
#include "mux/store/squad_store.h"

namespace jiv::mux_server {

struct Core::RecruitRun {
  uint64_t client = 0;
  std::string name;
  std::vector<std::string> ids;
  size_t next = 0;
  uint16_t rows = 24, cols = 80;
  std::vector<std::string> skipped;
  size_t recruited = 0;
  // The workspace the recruit fills, once it exists.
  std::optional<uint64_t> squad;
};

bool Core::attachable_agent(const std::vector<mux_agents::RegistryAgent>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const mux_agents::RegistryAgent& r) {
    return !r.mux && !r.exited && r.attach_id && *r.attach_id == id;
  });
}

void Core::recruit_agents(uint64_t client, const std::string& squad, const std::vector<std::string>& ids) {
  const Client* c = find(client);
  if (!c) return;
  const std::string name(text::trim(squad, text::Blanks::Unicode));
  if (name.empty()) return notice(client, "name required");
  if (ids.empty()) return notice(client, "no agents selected");
  auto run = std::make_shared<RecruitRun>();
  run->client = client;
  run->name = name;
  run->ids = ids;
  if (c->rows) run->rows = c->rows;
  if (c->cols) run->cols = c->cols;
  const auto live = std::find_if(ws_.squads.begin(), ws_.squads.end(),
                                 [&](const squad::Squad& s) { return s.name == name; });
  if (live != ws_.squads.end()) {
    run->squad = live->id;
  } else {
    // A name the store keeps belongs to that workspace, even while it is not restored here.
    const auto stored = squad_store::load();
    if (std::any_of(stored.squads.begin(), stored.squads.end(),
                    [&](const squad_store::StoredSquad& s) { return s.name == name; }))
      return notice(client, "name taken by a persisted workspace not restored here");
  }
  // A Claude agent enters the way its plan says: the recruit waits for every plan
  // it lacks, once. The replay takes what was staged, even when a plan is missing.
  if (!recruit_replaying_) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& id : ids)
      for (const auto& row : agent_rows_)
        if (row.attach_id == id) {
          if (row.harness == "claude" && !row.name.empty() &&
              std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == id; }))
            pairs.emplace_back(id, row.name);
          break;
        }
    const bool unstaged = std::any_of(pairs.begin(), pairs.end(),
                                      [&](const auto& p) { return !plan_verdicts_.count(p.first); });
    if (unstaged && resolve_plan_batch(client, std::move(pairs), msg::RecruitReplay{name, ids})) return;
  }
  recruit_next(run);
}

void Core::recruit_next(const std::shared_ptr<RecruitRun>& run) {
  // The workspace may have gone while an earlier agent's pane started.
  if (run->squad && !ws_.squad(*run->squad)) run->squad.reset();
  while (run->next < run->ids.size()) {
    const std::string id = run->ids[run->next++];
    const squad::Squad* home = run->squad ? ws_.squad(*run->squad) : nullptr;
    if (!squad_store::valid_attach_id(id)) {
      run->skipped.push_back(id + " (bad id)");
      continue;
    }
    if (!attachable_agent(agent_rows_, id)) {
      run->skipped.push_back(id + " (not attachable)");
      continue;
    }
    bool member = false;
    if (home)
      if (const auto m = members_.squad_members.find(home->id); m != members_.squad_members.end())
        member = std::any_of(m->second.begin(), m->second.end(),
                             [&](const squad_store::StoredMember& s) { return s.attach_id == id; });
    if (member || members_.attach_panes.count(id)) {
      run->skipped.push_back(id + " (already recruited)");
      continue;
    }
    std::optional<std::string> account;
    for (const auto& row : agent_rows_)
      if (row.attach_id == id) {
        account = row.account;
        break;
      }
    auto argv = staged_batch_argv(id, account, attach_account_ctx(id));
    if (!argv) {
      run->skipped.push_back(id + " (" + argv.error() + ")");
      continue;
    }
    SpawnOrder order;
    order.argv = std::move(argv->first);
    order.cwd = home && !home->origins.empty() ? home->origins.front() : std::string();
    order.rows = run->rows;
    order.cols = run->cols;
    spawn_then(std::move(order), std::nullopt,
               [run, id, config = std::move(argv->second)](Core& core, Result<uint64_t, std::string> r) {
                 if (!r) {
                   run->skipped.push_back(id + " (" + r.error() + ")");
                 } else {
                   const uint64_t pane = *r;
                   core.name_attached_pane(pane, id, config);
                   tree::Tab tab;
                   tab.root = tree::Node::leaf(pane);
                   tab.id = core.next_tab_id();
                   tab.focus = pane;
                   if (run->squad && !core.ws_.squad(*run->squad)) run->squad.reset();
                   if (run->squad) {
                     core.ws_.squad(*run->squad)->tabs.push_back(std::move(tab));
                   } else {
                     const uint64_t sid = core.next_squad_id_++;
                     core.ws_.add_squad(sid, {}, run->name, std::move(tab));
                     core.members_.squad_members[sid];
                     run->squad = sid;
                   }
                   core.members_.attach_panes[id] = pane;
                   squad_store::StoredMember m;
                   m.attach_id = id;
                   core.members_.squad_members[*run->squad].push_back(std::move(m));
                   ++run->recruited;
                 }
                 core.recruit_next(run);
                 return false;
               });
    return;
  }
  recruit_done(run);
}

void Core::recruit_done(const std::shared_ptr<RecruitRun>& run) {
  if (run->recruited > 0 && run->squad)
    if (const squad::Squad* s = ws_.squad(*run->squad)) {
      if (auto snap = snapshot_squad(s->id)) persist_snapshots_if_current({std::move(*snap)}, "recruit");
      const size_t at = s->active_tab < s->tabs.size() ? s->active_tab : 0;
      if (!s->tabs.empty() && find(run->client)) set_view(run->client, s->id, s->tabs[at].id);
    }
  if (run->skipped.empty())
    notice(run->client, "recruited " + std::to_string(run->recruited));
  else
    notice(run->client, "recruited " + std::to_string(run->recruited) + ", skipped " +
                            std::to_string(run->skipped.size()) + ": " + text::join(run->skipped, ", "));
  push_layout(true);
  for (const auto& id : run->ids) plan_verdicts_.erase(id);
}

}  // namespace jiv::mux_server
