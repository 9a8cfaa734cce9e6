// Which workspace a registry row's agent belongs to, and the identity of a live
// workspace. The member records decide first, since they say where the operator
// put the agent; a spawned agent follows its spawner; the directory is the last
// word, the longest owning origin winning.
#include <algorithm>
#include <set>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "mux/server/core.h"

namespace jiv::mux_server {

namespace {

constexpr uint32_t kMaxSpawnerDepth = 7;

// The session a row runs: its harness session, else its own id.
std::optional<std::string> session_of(const mux_agents::RegistryAgent& row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) return row.harness_session_id;
  return row.jiv_id;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> Core::squad_identity(uint64_t squad_id) const {
  const squad::Squad* s = ws_.squad(squad_id);
  if (!s) return std::nullopt;
  return std::make_pair(s->name.value_or(""), s->key);
}

std::optional<uint64_t> Core::workspace_at(const mux_agents::RegistryAgent& row, uint32_t depth) const {
  // The workspaces whose members match; exactly one decides, several defer to the spawner.
  auto members_matching = [&](const auto& match) {
    std::set<uint64_t> out;
    for (const auto& [squad_id, members] : members_.squad_members)
      if (std::any_of(members.begin(), members.end(), match)) out.insert(squad_id);
    return out;
  };
  bool ambiguous = false;
  const auto session = session_of(row);
  if (row.harness && session) {
    const auto hits = members_matching([&](const squad_store::StoredMember& m) {
      return m.worker == row.name && m.harness == row.harness && m.harness_session_id == session;
    });
    if (hits.size() == 1) return *hits.begin();
    ambiguous = hits.size() > 1;
  }
  if (!ambiguous && row.attach_id && !row.attach_id->empty()) {
    const auto hits =
        members_matching([&](const squad_store::StoredMember& m) { return m.attach_id == *row.attach_id; });
    if (hits.size() == 1) return *hits.begin();
    ambiguous = hits.size() > 1;
  }
  if (!ambiguous) {
    const auto hits = members_matching([&](const squad_store::StoredMember& m) {
      return m.worker == row.name && !m.harness && !m.harness_session_id;
    });
    if (hits.size() == 1) return *hits.begin();
  }
  const std::string_view spawner = row.spawned_by_session ? text::trim(*row.spawned_by_session) : std::string_view();
  if (depth <= kMaxSpawnerDepth && !spawner.empty()) {
    std::optional<uint64_t> found;
    bool split = false;
    for (const auto& r : agent_rows_) {
      const auto id = session_of(r);
      if (!id || !text::ascii_iequals(text::trim(*id), spawner)) continue;
      std::optional<uint64_t> at;
      if (r.mux && r.mux->session == session_ && !r.exited)
        if (auto where = ws_.find_pane(r.mux->pane_id)) at = where->first;
      if (!at) at = workspace_at(r, depth + 1);
      if (!at) continue;
      if (found && *found != *at) split = true;
      found = at;
    }
    if (found && !split) return found;
  }
  std::optional<uint64_t> best;
  size_t best_len = 0;
  for (const auto& s : ws_.squads)
    if (const auto len = s.owning_origin_len(row.cwd); len && (!best || *len > best_len)) {
      best = s.id;
      best_len = *len;
    }
  return best;
}

}  // namespace jiv::mux_server
