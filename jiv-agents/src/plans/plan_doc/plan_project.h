#pragma once
// The projection of graph nodes onto their plan documents (plan path, parent and
// related ids, wave, child roll-ups), which the verbs that change a node's place
// in the graph run after their write. Not built into this jiv-agents yet: it
// rewrites no document, warns of nothing and reports no file.

#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::plan_doc::project {

/// A node id with the names of its fields.
using NodeFields = std::pair<std::string, std::vector<std::string>>;

/// Projects the nodes `ids` of `rows` onto their plan documents, resolving a
/// relative plan path against `plan_root`; the plan files it rewrote (none in this build).
std::vector<std::filesystem::path> project_graph_nodes(const std::vector<json_text::Json>& rows,
                                                       const std::vector<std::string>& ids,
                                                       const std::optional<std::filesystem::path>& plan_root,
                                                       const std::optional<NodeFields>& cleared,
                                                       const std::optional<std::string>& one_off_terminal,
                                                       const std::optional<NodeFields>& changed);

}  // namespace jiv::plan_doc::project
