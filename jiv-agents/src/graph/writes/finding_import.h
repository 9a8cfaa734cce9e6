#pragma once
// Writing review findings kept in note journals into their nodes: a finding is
// added to its node once, and a resolution marks the first finding of that id
// once. Both are safe to repeat: a finding already present or already resolved
// writes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "graph/model/model.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::findings {

/// The step that appends `finding` to the node, unless its id sits on any node.
graph_store::MutationStep import_finding_step(std::string node_id, model::Finding finding);
/// The step that resolves the first finding of the id, unless already resolved.
graph_store::MutationStep import_resolve_step(std::string finding_id, std::string resolved_at,
                                              std::optional<std::string> session_id);

/// True when the finding was written, false when nothing was; the store
/// failure's text otherwise.
Result<bool, std::string> import_finding(const std::filesystem::path& graph_path, std::string_view node_id,
                                         const model::Finding& finding);
/// True when a finding was marked resolved, false when nothing was written.
Result<bool, std::string> import_resolve(const std::filesystem::path& graph_path, std::string_view finding_id,
                                         std::string_view resolved_at, const std::optional<std::string>& session_id);

}  // namespace jiv::backlog::findings
