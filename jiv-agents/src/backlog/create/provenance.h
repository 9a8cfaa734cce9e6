#pragma once
// Where a filing came from: the harness session that filed it and the node or
// plan that session was working on. Provenance is a record, never a credential:
// a session named by the harness variables is self-declared, so nothing may
// grant anything on a node's `source_session_id`.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace jiv::backlog::create_cli {

struct FilingProvenance {
  std::optional<std::string> session_id, harness, cwd, source_node_id, plan_path;
  /// A node id the sources named that the graph does not hold; reported, never stored.
  std::optional<std::string> dropped_origin;
  bool operator==(const FilingProvenance&) const = default;
};

/// From the caller's own identity, else the harness session variables (none when
/// they disagree), the Claude manifest of `cwd` for that session, then `JIV_NODE`;
/// a derived node not in `graph_ids` is dropped; an explicit source node wins.
FilingProvenance session_provenance(const std::filesystem::path& cwd, const std::optional<std::string>& explicit_node,
                                    const std::optional<std::set<std::string>>& graph_ids);

}  // namespace jiv::backlog::create_cli
