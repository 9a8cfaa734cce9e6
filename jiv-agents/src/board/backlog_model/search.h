#pragma once
// What the search language sees of one card: its fields as lower-case values
// (time stamps kept as written), with the agents behind its sessions and the
// operator questions that name it; and the reading of those two side sources
// into the inputs, which gathering leaves empty.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "board/backlog_model/board.h"
#include "board/backlog_model/inputs.h"
#include "board/search_query/search_query.h"

namespace jiv::backlog_model {

/// Adds a non-empty value to a field once, lower-cased unless the field is a time stamp.
void push_val(search_query::Row& fields, std::string_view field, const std::optional<std::string_view>& value);

/// The search fields of a card and its row (none when the card has no row).
search_query::Row search_fields(const Inputs& inputs, const NodeRefs& refs, const Card& card, const Json* row);

/// Fills the session directory from the registry when it is empty and, when
/// asked and not read yet, the nodes of open operator questions. A registry
/// that cannot be read adds one "names unavailable: {}" line, at most once.
void read_search_sources(Inputs& inputs, bool questions);

/// The nodes the still-open questions of a question journal's text name.
std::unordered_set<std::string> open_question_nodes(std::string_view journal);

}  // namespace jiv::backlog_model
