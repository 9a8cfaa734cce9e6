#pragma once
// Birth lineage: how a new agent's row descends from the session that spawned it
// (`spawn_lineage`), the payload of its birth event, and the reverse question the
// clean-up sweep asks before retiring a session: has it still a live child
// (`spawn_edge`)?

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "registry/row/registry_entry.h"

namespace jiv::spawn_lineage {

/// A variable of the process environment (or a test's stand-in), when set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

/// The process environment through the one environment reader.
EnvLookup process_env();

/// What the calling process knows of the session that spawns: each part optional.
struct ParentEdge {
  std::optional<std::string> session;
  std::optional<std::string> harness;
  std::optional<std::string> cwd;
};

/// The lineage of a launch made by the calling process: its parent edge from the
/// environment, and a reason when that names no spawning session.
state::Lineage ambient_lineage();

/// "identity disposition={word}, markers={set markers joined by ',' or 'no markers'}".
/// `disposition` is the word the canonical identity variables read as.
std::string ambient_lineage_reason(std::string_view disposition, const EnvLookup& env);

/// The lineage of a new row from the parent edge; without a spawning session the
/// reason says what the environment held, and the edge's harness and cwd stay.
state::Lineage lineage_from_edge(const ParentEdge& edge, std::string_view disposition, const EnvLookup& env);

}  // namespace jiv::spawn_lineage

namespace jiv::spawn_edge {

using Json = nlohmann::ordered_json;

/// The birth event payload: name, the four lineage keys (trimmed, null when blank),
/// then the members of `extra` (an object; a member of a payload key replaces it in place).
Json birth_event(std::string_view name, const state::Lineage& lineage, Json extra);

/// The first row that is a live child of `parent`, judged at `now_secs`; else nothing.
const state::RegistryEntry* live_child_of(const state::RegistryEntry& parent,
                                          const std::vector<state::RegistryEntry>& rows, uint64_t now_secs);

/// The same, judged now.
const state::RegistryEntry* live_child_of(const state::RegistryEntry& parent,
                                          const std::vector<state::RegistryEntry>& rows);

}  // namespace jiv::spawn_edge
