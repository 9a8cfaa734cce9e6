#pragma once
// Which backlog node and pull request each session works on, for views that list
// sessions: the sessions recorded on the node rows, then the `node:` claims held
// by target sessions, which win. Only reads.

#include <nlohmann/json_fwd.hpp>

namespace jiv::session_join {

/// One member per session (its id trimmed and lower-cased): {"node", "pr",
/// "pr_basis", "basis"}; sessions of the node rows first, in row order, then those
/// found only in claims. Unreadable sources add nothing.
nlohmann::ordered_json sessions_map();

}  // namespace jiv::session_join
