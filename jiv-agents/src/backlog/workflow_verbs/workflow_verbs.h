#pragma once
// The frame of the backlog lifecycle verbs: what each verb does before and
// after its own write. Nothing here exits the process; refusals are printed
// and handed back to the verb.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backlog/merge_state/merge_evidence.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::workflow_verbs {

/// Under a tracker backend other than the graph, prints the refusal of `verb`,
/// which owns graph state, and answers true; false and silent under the graph.
bool refuse_non_graph_backend(std::string_view verb);

/// "feature(s) not found: ..." naming the ids no row answers, in input order;
/// none when every id is found.
std::optional<std::string> require_nodes(const std::vector<json_text::Json>& rows, const std::vector<std::string>& ids);

/// Every argument split at commas, each piece trimmed, empty and repeated
/// pieces dropped, in first-seen order.
std::vector<std::string> expand_id_args(const std::vector<std::string>& args);

/// `expand_id_args`, refused with exit code 1 (after its line on stderr) when
/// empty or when an id is not a node id of the configured prefix.
std::variant<std::vector<std::string>, int> expand_valid_ids(const std::vector<std::string>& args);

/// "--flag=value" words split in two at the first "=".
std::vector<std::string> split_flag_values(const std::vector<std::string>& args);

/// Journals a workflow event of the current project; never fails, and writes
/// nothing outside a repository.
void emit_event(std::string_view type, const json_text::Json& data);

/// The pull-request number a merge evidence result names among the node's
/// references: the merged URL's reference, the open number, else the first.
std::optional<std::int64_t> evidence_pr_number(const merge_evidence::MergeEvidence& evidence,
                                               const std::vector<merge_evidence::PrRef>& refs);

/// Projects the nodes onto their plan documents from a fresh read of the
/// graph; every failure is dropped.
void project_plans(const std::filesystem::path& graph_path, const std::vector<std::string>& ids);

}  // namespace jiv::backlog::workflow_verbs
