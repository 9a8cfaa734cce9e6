// What scripts ask of the panes without changing them: the pane listing, where
// an agent's panes are, a pane's text, and what a wait on a pane starts from.
// Each answer is built on the Core from its own state and the agent rows the
// connection read for this very request.

#include <algorithm>
#include <string>

#include "base/text/text.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
using proto::ServerVariant;

namespace {

proto::ServerMsg refusal(uint32_t code, std::string text) {
  return server_msg(ServerVariant::Err, {uint64_t{code}, std::move(text)});
}

proto::ServerMsg registry_unavailable() { return refusal(7, "agent registry unavailable"); }

proto::Value optional_text(const std::optional<std::string>& s) { return s ? proto::Value(*s) : proto::Value(); }

// The identity a row stands for: its session id, else its harness session.
const std::optional<std::string>& identity_of(const mux_agents::RegistryAgent& row) {
  return row.jiv_id ? row.jiv_id : row.harness_session_id;
}

bool names_id(const mux_agents::RegistryAgent& row, std::string_view id, bool prefix) {
  auto hit = [&](const std::optional<std::string>& s) { return s && (prefix ? s->starts_with(id) : *s == id); };
  return hit(row.jiv_id) || hit(row.harness_session_id);
}

}  // namespace

std::optional<std::string> Core::jiv_id_for_pane_with_agents(uint64_t pane,
                                                             const std::vector<mux_agents::RegistryAgent>& rows) const {
  std::optional<std::string> found;
  for (const auto& row : rows) {
    if (!row.mux || row.mux->session != session_ || row.mux->pane_id != pane) continue;
    const auto& id = identity_of(row);
    if (!id) continue;
    if (found && *found != *id) return std::nullopt;
    found = id;
  }
  return found;
}

proto::ServerMsg Core::pane_ls_from_fresh_agents(const std::vector<mux_agents::RegistryAgent>* rows) const {
  if (!rows) return registry_unavailable();
  std::vector<proto::PaneInfo> infos = pane_infos_with_agents(*rows);
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.pane_id < b.pane_id; });
  proto::List list;
  list.items.reserve(infos.size());
  for (auto& info : infos) list.items.emplace_back(proto::Record(std::move(info)));
  return server_msg(ServerVariant::PaneList, {std::move(list)});
}

proto::ServerMsg Core::pane_where_from_fresh_agents(std::string_view query,
                                                    const std::vector<mux_agents::RegistryAgent>* rows) const {
  if (!rows) return registry_unavailable();
  const std::string id(text::trim(query, text::Blanks::Unicode));
  const proto::ServerMsg not_located = refusal(8, "jiv_id not located: " + id);
  if (id.empty()) return not_located;
  std::vector<const mux_agents::RegistryAgent*> candidates;
  for (const auto& row : *rows)
    if (names_id(row, id, false)) candidates.push_back(&row);
  if (candidates.empty()) {
    std::vector<std::string> distinct;
    for (const auto& row : *rows) {
      if (!names_id(row, id, true)) continue;
      candidates.push_back(&row);
      if (const auto& who = identity_of(row)) distinct.push_back(*who);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() > 1) return not_located;  // a prefix of two agents names neither
  }
  std::optional<uint64_t> squad_id;
  std::optional<std::string> squad_name;
  proto::List tabs, ordinals, panes;
  std::vector<uint64_t> listed;
  for (const auto* row : candidates) {
    if (!row->mux || row->mux->session != session_) continue;
    const uint64_t pane = row->mux->pane_id;
    const auto where = ws_.find_pane(pane);
    if (!where) continue;
    const squad::Squad* s = ws_.squad(where->first);
    const tree::Tab& tab = s->tabs[where->second];
    if (!squad_id) squad_id = s->id;
    if (!squad_name && s->name) squad_name = s->name;
    panes.items.emplace_back(pane);
    if (std::find(listed.begin(), listed.end(), tab.id) != listed.end()) continue;
    listed.push_back(tab.id);
    tabs.items.emplace_back(proto::List{{tab.id, optional_text(tab.name)}});
    ordinals.items.emplace_back(uint64_t{where->second + 1});
  }
  if (!squad_id) return not_located;
  return server_msg(ServerVariant::PaneLocation, {id, *squad_id, optional_text(squad_name), std::move(tabs),
                                                  std::move(ordinals), std::move(panes)});
}

proto::ServerMsg Core::pane_read(uint64_t pane, std::optional<uint16_t> lines,
                                 const std::optional<proto::BlockSel>& block,
                                 const std::vector<mux_agents::RegistryAgent>* rows) const {
  auto it = panes_.find(pane);
  if (it == panes_.end() || !it->second.terminal) return refusal(1, "no such pane: " + std::to_string(pane));
  const vt::Pane& term = *it->second.terminal;
  const proto::Value name = optional_text(it->second.name);
  const proto::Value who =
      optional_text(rows ? jiv_id_for_pane_with_agents(pane, *rows) : std::optional<std::string>());
  if (block) {
    auto read = term.read_block(*block);
    if (!read) return refusal(5, "pane " + std::to_string(pane) + ": no such block");
    const vt::BlockMeta& m = read->second;
    proto::BlockMeta meta{m.seq, m.exit, m.complete, m.truncated, m.implicit};
    return server_msg(ServerVariant::PaneText,
                      {pane, std::move(read->first), proto::Record(std::move(meta)), name, who});
  }
  std::string text = lines ? term.read_tail(std::max<uint16_t>(*lines, 1)) : vt::frame_text(term.frame());
  return server_msg(ServerVariant::PaneText, {pane, std::move(text), proto::Value(), name, who});
}

std::optional<WaitPlan> Core::wait_plan(uint64_t pane) const {
  auto it = panes_.find(pane);
  auto feed = wait_ticks_.find(pane);
  if (it == panes_.end() || !it->second.terminal || feed == wait_ticks_.end()) return std::nullopt;
  const vt::Pane& term = *it->second.terminal;
  WaitPlan plan;
  plan.feed = feed->second->subscribe();
  plan.start_text = std::make_shared<const std::string>(vt::frame_text(term.frame()));
  if (!term.blocks().empty()) plan.baseline = term.blocks().back().seq;
  return plan;
}

}  // namespace jiv::mux_server
