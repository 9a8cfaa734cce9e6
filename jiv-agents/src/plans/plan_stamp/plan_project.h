#pragma once
// The projection of graph nodes onto their plan documents, which the backlog
// verbs run after they change nodes: the nodes' planning fields, links to the
// parent's and related nodes' plans, an epic's roll-up and each child's wave, and
// the plan status projected forward from the node's. Each document is read,
// changed and written under its plan lock, so a projection never writes back
// fields that a stamp changed meanwhile; nothing here fails its caller.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::plan_doc::project {

/// A node id with the names of its fields.
using NodeFields = std::pair<std::string, std::vector<std::string>>;

/// How many documents a projection rewrote (a failed write counted) and its warnings in order.
struct Projection {
  std::size_t rewritten = 0;
  std::vector<std::string> warnings;
};

/// Projects the nodes `targets` of `rows`, widened to their parents, siblings and
/// grandparents, onto their plan documents. A relative plan path is resolved against
/// `root`. `extra` names one node's further fields to project, `status_override`
/// the node whose done or superseded plan follows its status, `cleared` one node's
/// fields to remove from its plan.
Projection project_graph_nodes(const std::vector<json_text::Json>& rows, const std::vector<std::string>& targets,
                               const std::optional<std::filesystem::path>& root,
                               const std::optional<NodeFields>& extra,
                               const std::optional<std::string>& status_override,
                               const std::optional<NodeFields>& cleared);

/// The targets, each once, then each one's parent, siblings and grandparent.
std::vector<std::string> expand_repaint_targets(const std::vector<json_text::Json>& rows,
                                                const std::vector<std::string>& targets);

/// Document stems by node id, misses included, for one projection.
using StemCache = std::map<std::string, std::optional<std::string>>;

/// The file stem of the plan document of node `id`, when it is an existing regular file.
std::optional<std::string> doc_stem_for_id(const std::string& id, const std::vector<json_text::Json>& rows,
                                           const std::optional<std::filesystem::path>& root, StemCache& cache);

/// Sets `parent_slug`, `parent_link` and `related_links` on a node's copy.
void with_parent_fields(json_text::Json& copy, const std::vector<json_text::Json>& rows,
                        const std::map<std::string, std::optional<std::string>>& slugs,
                        const std::optional<std::filesystem::path>& root, StemCache& cache);

/// What one node's projection is asked beyond its fields.
struct NodeContext {
  std::vector<std::string> extra;
  std::vector<std::string> cleared;
  bool status_override = false;
};

/// Projects a node's copy onto the document at `doc` under its plan lock; true when it rewrote it.
bool project_node(const json_text::Json& copy, const std::filesystem::path& doc, const NodeContext& context,
                  std::vector<std::string>& warnings);

}  // namespace jiv::plan_doc::project
