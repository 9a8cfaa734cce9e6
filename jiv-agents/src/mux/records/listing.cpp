/*
 * Works on pane records already in memory: classifies their ids, prints and filters them as JSON,
 * reduces them to snapshots, and searches the workspace tree. `jiv_id_state` is the shared
 * judgement behind both the plain identity cell and the JSON listing, so the two agree on a pane.
 * The tree lookups return pointers into the caller's data, which hold only while that data is
 * neither changed nor freed.
 */
#include "mux/records/listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace jiv::proto {

namespace {

// Explicit ranges keep the answer independent of the locale, unlike std::isalnum.
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool well_formed_jiv_id(std::string_view id) {
  if (id.starts_with("ses_")) {
    const std::string_view rest = id.substr(4);
    // The emptiness check is needed because all_of is true for an empty range, which would let a
    // bare "ses_" through.
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), ascii_alnum);
  }
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !hex_digit(id[i])) return false;
  }
  return true;
}

std::string_view jiv_id_state(const PaneInfo& pane) {
  // A `jiv_id` decides the state even when it is malformed; the name is looked at only when there
  // is no id.
  if (pane.jiv_id) return well_formed_jiv_id(*pane.jiv_id) ? "resolved" : "unresolved:name-as-id";
  return pane.name ? "unresolved:spawned-name" : "untracked";
}

std::string identity_cell(const PaneInfo& pane) {
  const std::string_view state = jiv_id_state(pane);
  // The dereference relies on "resolved" being returned only for a pane that has a `jiv_id`.
  if (state == "resolved") return *pane.jiv_id;
  if (state == "untracked") return "-";
  return std::string(state);
}

std::vector<AgentRow> readable_rows(const records::Json& agents) {
  std::vector<AgentRow> out;
  if (!agents.is_array()) return out;
  for (const records::Json& row : agents)
    if (auto r = records::read<AgentRow>(row, records::Form::value)) out.push_back(std::move(*r));
  return out;
}

void sort_listing(std::vector<PaneInfo>& panes) {
  std::stable_sort(panes.begin(), panes.end(),
                   [](const PaneInfo& a, const PaneInfo& b) { return a.pane_id < b.pane_id; });
}

std::string pane_listing_json(std::span<const PaneInfo> panes, std::optional<std::string_view> jiv_id) {
  std::string out;
  out.reserve(panes.size() * 256 + 2);
  out += '[';
  bool first = true;
  for (const PaneInfo& p : panes) {
    // An empty optional never equals a given value, so a pane with neither id is left out whenever
    // a filter is set.
    if (jiv_id && p.jiv_id != *jiv_id && p.harness_session_id != *jiv_id) continue;
    if (!first) out += ',';
    first = false;
    records::write(out, p);
    // Depends on the written record ending in `}` and having at least one key: `{"a":1}` becomes
    // `{"a":1,` and then takes the state. The state words are fixed and need no escaping.
    out.back() = ',';  // the record's closing brace: one more key goes in
    out += "\"jiv_id_state\":\"";
    out += jiv_id_state(p);
    out += "\"}";
  }
  out += "]\n";
  return out;
}

std::vector<PaneSnapshot> pane_snapshots(std::span<const PaneInfo> panes, const std::map<uint64_t, uint32_t>& keepers) {
  std::vector<PaneSnapshot> out;
  out.reserve(panes.size());
  for (const PaneInfo& p : panes) {
    PaneSnapshot s;
    s.pane_id = p.pane_id;
    s.name = p.name;
    s.child_pid = p.child_pid;
    if (auto k = keepers.find(p.pane_id); k != keepers.end()) s.keeper_pid = k->second;
    // The harness session id wins when both are present. Either may be missing, and then the
    // session stays empty.
    s.session = p.harness_session_id ? p.harness_session_id : p.jiv_id;
    out.push_back(std::move(s));
  }
  return out;
}

const PaneMeta* pane_meta_for(std::span<const SquadMeta> squads, uint64_t id) {
  for (const SquadMeta& s : squads)
    for (const TabMeta& t : s.tabs)
      for (const PaneMeta& p : t.panes)
        if (p.id == id) return &p;
  return nullptr;
}

std::vector<const TabMeta*> all_tabs(std::span<const SquadMeta> squads) {
  std::vector<const TabMeta*> out;
  for (const SquadMeta& s : squads)
    for (const TabMeta& t : s.tabs) out.push_back(&t);
  return out;
}

std::optional<uint64_t> move_pick_pane(const SquadMeta* squad) {
  if (squad == nullptr) return std::nullopt;
  // The index is checked first because `active_tab` may lie past the end. With tabs holding no
  // panes and then panes 7 and 8, active tab 0 is empty, so the scan below gives 7.
  if (squad->active_tab < squad->tabs.size() && !squad->tabs[squad->active_tab].panes.empty())
    return squad->tabs[squad->active_tab].panes.front().id;
  for (const TabMeta& t : squad->tabs)
    if (!t.panes.empty()) return t.panes.front().id;
  return std::nullopt;
}

}  // namespace jiv::proto
