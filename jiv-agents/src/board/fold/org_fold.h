#pragma once
// The organisation fold: each live team's scope folded over the backlog, and
// the scope compile and name list it is made of.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::org_fold {

using json_text::Json;

/// The texts joined with ", "; from six on, the first five and ", +{rest} more".
std::string named_ids(const std::vector<std::string>& ids);

/// The text as the rundown and ledger pages put it into HTML, in text or
/// attribute context.
std::string esc(std::string_view text);

/// The node ids a team's scope covers, once each in byte order, or why it
/// cannot say. At level 2 the scope names epics (each with everything below
/// it along `parent`); at any other level it names projects, each row's
/// `project` mapped through `projects` (a failed map counts as empty).
Result<std::vector<std::string>, std::string> compile_forced(
    std::string_view scope, const std::vector<Json>& rows,
    const Result<std::map<std::string, std::string>, std::string>& projects, std::int64_t level);

/// The claim sweep payload's `claims` by node id: each key with every leading
/// "node:" taken off, a later claim of one node replacing an earlier one.
std::map<std::string, Json> claims_by_node(const Json& payload);

/// The fold document of `teams` (an array of {"scope", "level"}): "scope_nodes"
/// keyed by scope, the organisation's "stuck" report, its "stuck_line" and
/// "owned_scopes"; or, when the graph cannot be read, its failure text.
Result<Json, std::string> org_fold(const std::filesystem::path& graph, const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& claims_dir,
                                   const std::filesystem::path& registry, const Json& teams);

}  // namespace jiv::org_fold
