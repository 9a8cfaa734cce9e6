/*
 * Sorts agents into titled bands and lets a row be moved by hand within its band. group_key_of
 * picks the title from the view's current grouping, asking team_lead_name when agents are grouped
 * by team. reorder_agent_rows works on the displayed rows, uses group_key_of to refuse a move
 * across bands, and rewrites the view's manual order from what is on screen.
 */
#include "mux/view/agent_group.h"

#include <algorithm>

#include "mux/view/lattice.h"
#include "mux/view/sideline_memo.h"
#include "mux/view/sideline_select.h"

namespace jiv::client::agent_group {

using proto::AgentRow;
using K = DisplayRow::Kind;

std::optional<std::string> team_lead_name(const std::vector<AgentRow>& all, const AgentRow& a) {
  if (a.role_level) return a.name;
  const AgentRow* cur = &a;
  // The bound ends the walk if the spawn links form a loop; a chain without repeats needs fewer
  // hops than there are rows.
  for (size_t step = 0; step < all.size(); ++step) {
    if (cur->lineage_kind != "child" || !cur->spawned_by_session) return std::nullopt;
    const AgentRow* up = nullptr;
    for (const auto& r : all)
      if (r.harness_session_id == cur->spawned_by_session) {
        up = &r;
        break;
      }
    if (!up) return std::nullopt;
    if (up->role_level) return up->name;
    cur = up;
  }
  return std::nullopt;
}

std::string group_key_of(const View& v, const std::string& name) {
  const auto& agents = v.layout().agents;
  const auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentRow& a) { return a.name == name; });
  if (it == agents.end()) return "";
  switch (v.grouping) {
    case AgentGroup::Workspace:
      for (const auto& w : v.layout().workspaces)
        if (it->squad && w.id == *it->squad) return w.name;
      return "~ elsewhere";
    case AgentGroup::Team:
      return team_lead_name(agents, *it).value_or("~ unteamed");
    case AgentGroup::Cwd:
      return it->cwd_base.value_or("(no cwd)");
    case AgentGroup::Status: {
      using S = lattice::State;
      switch (lattice::agent_state(*it)) {
        case S::Working:
        // An unmeasured agent is shown among the working ones.
        case S::Unmeasured:
          return "Working";
        case S::NeedsAttention:
        case S::DoneUnseen:
          return "Needs input";
        default:
          return "Completed";
      }
    }
  }
  return "";
}

void reorder_agent_rows(View& v, size_t selected, int step) {
  const auto kept = selection_rows(v);
  // Refers into `kept`, which must stay alive while the rows are used.
  const std::vector<DisplayRow>& rows = kept->rows.rows;
  auto is_agent = [&](size_t i) { return rows[i].kind == K::AgentItem && rows[i].agent; };
  // The range test comes first because is_agent indexes `rows` unchecked.
  if (selected >= rows.size() || !is_agent(selected) || step == 0) {
    v.set_notice("shift+arrow reorders an agent row");
    return;
  }
  std::optional<size_t> target;
  // Rows that are not agents are stepped over, so the target may lie beyond a band's end; the key
  // comparison below catches that. Testing i > 0 before the decrement keeps the unsigned index
  // from wrapping.
  for (size_t i = selected; step < 0 ? i > 0 : i + 1 < rows.size();) {
    i = step < 0 ? i - 1 : i + 1;
    if (is_agent(i)) {
      target = i;
      break;
    }
  }
  if (!target) {
    v.set_notice("no agent row that way");
    return;
  }
  if (group_key_of(v, rows[selected].agent->name) != group_key_of(v, rows[*target].agent->name)) {
    v.set_notice("reorder stays inside one band");
    return;
  }
  // A row is the k-th displayed agent row of its name and takes the k-th entry of that name.
  std::vector<std::string> names;
  std::optional<size_t> at_selected, at_target;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!is_agent(i)) continue;
    if (i == selected) at_selected = names.size();
    if (i == *target) at_target = names.size();
    names.push_back(rows[i].agent->name);
  }
  if (!at_selected || !at_target) {
    v.set_notice("row is not in the manual order yet");
    return;
  }
  // With a, b and c on screen, moving b up swaps entries 1 and 0 and stores b, a, c.
  std::swap(names[*at_selected], names[*at_target]);
  const std::string moved = rows[selected].agent->name;
  v.manual_order = std::move(names);
  v.save_manual_order();
  // The new order shows only under the manual sort, so another sort is replaced and saved; if it
  // is manual already, neither the save nor the notice is repeated.
  if (v.sort.column != view_store::AgentSortColumn::Manual) {
    v.sort = {view_store::AgentSortColumn::Manual, false};
    v.save_sort();
    v.set_notice("sorted manually; shift+up/down reorders");
  }
  reanchor_selector(v, moved);
}

}  // namespace jiv::client::agent_group
