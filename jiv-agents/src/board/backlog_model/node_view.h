#pragma once
// One backlog node in full, built on demand from the board inputs: its card,
// details and state, the nodes it links to and that link to it, its sessions
// with what the operator can do with each, its pull requests, notes in
// discussion order and decisions. Pure: it writes nothing and keeps nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"

namespace jiv::backlog_model {

/// The view of the node whose id, else whose slug, is `id`; none when no row
/// matches, its id is not a string, or it has no card.
std::optional<NodeView> node(const Inputs& inputs, std::string_view id);

/// The first row whose string id is `id`, else the first whose string slug is.
const Json* resolve_row(const Inputs& inputs, std::string_view id);

/// The links to the nodes the row's `key` names (one string, or a list's strings).
std::vector<Link> links(const Inputs& inputs, const Json& row, const char* key);

/// The links from the rows whose `key` names `id` (as its string or one of its list's strings).
std::vector<Link> reverse_links(const Inputs& inputs, std::string_view id, const char* key);

}  // namespace jiv::backlog_model
