#pragma once
// What the operator's target text is and which records it names: pull-request
// references, node ids in either hyphen form, session handles by prefix, agent
// names and aliases, repository slugs, and whether a registry row is live.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/agents_history/records.h"

namespace jiv::agents_history::resolve {

/// "42", "#42" or a GitHub pull-request URL (any path after the number, a
/// query or a fragment); none for anything else or a number past 64 bits.
std::optional<uint64_t> parse_pr(std::string_view text);
/// The lowercased node id when the text has one of the two node shapes
/// ("ab-12cd" or "ab12cd": a prefix of 1-8 starting with a letter, then 4-8 hex digits).
std::optional<std::string> parse_node(std::string_view text);
/// A graph row's or ledger entry's PR number: a usable `pr_number` (integer or
/// decimal string), else what its `pr_url` names.
std::optional<uint64_t> record_pr(const Json& record);

/// Equal ignoring ASCII case, or, for a target of 8 bytes or more, a prefix of the candidate.
bool session_handle_matches(std::string_view candidate, std::string_view target);
/// The row's `name` or one of its string `aliases` equals the target.
bool registry_name_matches(const Json& row, std::string_view target);
/// Equal, or the same node id written once with and once without its hyphen.
bool node_id_matches(std::string_view a, std::string_view b);
/// The entry's `graph_node_id` or `node` names the node, exactly first, then by `node_id_matches`.
bool entry_node_matches(const Json& entry, std::string_view node);
/// The receipt document's `ledger.graph_node_id` or `ledger.node` equals the node.
bool receipt_node_matches_exact(const Json& receipt_doc, std::string_view node);
/// As the exact test, or either member matching by `node_id_matches`.
bool receipt_node_matches(const Json& receipt_doc, std::string_view node);
/// Without a slug every record; with one, only a record whose `pr_url` names that repository.
bool slug_matches(const Json& record, const std::optional<std::string>& slug);
/// Trimmed, trailing "/" and one ".git" removed, ASCII lowercased.
std::string normalize_slug(std::string_view slug);
/// False only for a status naming a finished agent ("dead", "exited", "reaped", ...).
bool row_is_live(const Json& row);

}  // namespace jiv::agents_history::resolve
