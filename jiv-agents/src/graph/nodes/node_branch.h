#pragma once
// The git branches of a node's work: the names a node accepts (kind, id and a
// few slug words), the node ids a branch name mentions, the node that owns a
// branch, and which accepted branch exists in the node's working copy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::node_branch {

using graph_store::Json;

/// Only the characters a-z and 0-9 of the text, in order.
std::string branch_word(std::string_view text);
/// "feature", "bugfix" or "chore", from the node's `type` and `domain`.
std::string kind(const Json& node);
/// At most four slug words for a branch name, joined within 30 characters.
std::vector<std::string> mini_words(std::string_view id, std::string_view slug);
/// The distinct node ids a branch name mentions, in order of first appearance.
std::vector<std::string> node_ids(std::string_view branch);
/// The node that owns a branch: the id right after its first "/", or nothing.
std::optional<std::string> owner(std::string_view branch);
/// The branch names the node accepts for its work, the preferred one first.
std::vector<std::string> accepted(const Json& node);
/// The accepted branch that exists in the node's working copy (local first, then
/// origin), else the preferred name; nothing when the node has no id.
std::optional<std::string> resolve(const Json& node);

}  // namespace jiv::node_branch
