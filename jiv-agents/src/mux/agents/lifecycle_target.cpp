#include "mux/agents/lifecycle_target.h"

namespace jiv::mux_agents::lifecycle_target {

namespace {

using agents_view::RegistryAgent;

// A row's session id: its harness session, else its Claude session; none with neither.
const std::optional<std::string>& session_of(const RegistryAgent& row) {
  return row.harness_session_id ? row.harness_session_id : row.claude_session_uuid;
}

}  // namespace

std::string nothing_answered(std::string_view label, std::optional<uint64_t> pane_id,
                             std::optional<std::string_view> reason) {
  std::string out = "no such agent: " + std::string(label) + " - searched the registry by session id and by label";
  if (pane_id) {
    out += ", and the pane table by pane id " + std::to_string(*pane_id);
    if (reason) out += " (" + std::string(*reason) + ")";
  }
  return out + "; nothing answered";
}

Result<Target, std::string> resolve_target(const std::vector<RegistryAgent>& rows, const PaneLabels& panes,
                                           std::string_view label, const std::optional<std::string>& session_id,
                                           std::optional<uint64_t> pane_id) {
  // A session id is the sharper name: it decides whenever exactly one row carries it.
  if (session_id && !session_id->empty()) {
    const RegistryAgent* hit = nullptr;
    size_t hits = 0;
    for (const auto& row : rows)
      if (const auto& sid = session_of(row); sid && *sid == *session_id) {
        hit = &row;
        ++hits;
      }
    if (hits == 1) return Target{hit};
  }
  std::vector<const RegistryAgent*> named;
  for (const auto& row : rows)
    if (row.name == label) named.push_back(&row);
  if (!named.empty()) {
    // An outside session with no identity of ours is its own session's to manage.
    for (const RegistryAgent* row : named)
      if (row->external && !row->jiv_id && !row->harness_session_id)
        return Err(std::string(label) + " is external - manage it from its own session");
    if (named.size() == 1) return Target{named.front()};
    return Err(std::string(label) + " is ambiguous - use the CLI");
  }
  if (!pane_id) return Err(nothing_answered(label, std::nullopt, std::nullopt));
  const auto pane = panes.find(*pane_id);
  if (pane == panes.end() || !pane->second) return Err(nothing_answered(label, pane_id, "the pane is gone"));
  if (*pane->second != label) return Err(nothing_answered(label, pane_id, "it hosts a different label now"));
  return Target{*pane_id};
}

}  // namespace jiv::mux_agents::lifecycle_target
