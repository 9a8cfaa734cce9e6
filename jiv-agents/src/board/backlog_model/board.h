#pragma once
// The board builder: the inputs and a query become one board of lanes by six
// columns, with its counts, facets, errors and unavailable features. It reads no
// file, socket or clock of its own; the only thing it changes is the inputs'
// order cache, filled on first use. The card builder, the orders of lanes, cells
// and notes, and the two card filters are exposed for the node view and
// `backlog list`, which build their cards the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "board/backlog_view/columns.h"
#include "board/search_query/search_query.h"

namespace jiv::backlog_model {

/// Node id to its row, over rows whose id is a string; a later duplicate wins.
using NodeRefs = backlog_view::NodeIndex;

/// What a card without a board position carries.
inline constexpr std::uint64_t kNoPosition = UINT64_MAX;

NodeRefs board_refs(const Inputs& inputs);

/// The keeper's board order first (a repeated id keeps its last index), then the
/// other nodes by their `created_at` text, from the order list's length on.
OrderMap build_order_map(const Inputs& inputs);
/// The order map cached in the inputs, built once however many threads ask first.
const OrderMap& order_of(const Inputs& inputs);

/// The card of one node row, or none when it has no string id or no column.
std::optional<Card> card_of(const Inputs& inputs, const Json& node, const OrderMap& order, bool blocked);

/// The session entries of the node `id`: the `sessions` elements of every row with that id.
std::vector<const Json*> node_sessions(const Inputs& inputs, std::string_view id);

/// Every row's card in row order, with `blocked`, `child_count` and `parent_title` set.
std::vector<Card> all_cards(const Inputs& inputs, const NodeRefs& refs);

/// Whether the card passes the board scope (a card without a project always does).
bool in_scope(const backlog_view::BoardScope& scope, const Card& card);

/// Whether the card passes every filter of the query, the cheap exact ones first
/// and the search text last (its fields built only then).
bool keeps_query(const Inputs& inputs, const NodeRefs& refs, const Card& card, const Json* row, const Query& query,
                 const search_query::Parsed* parsed);

/// The filter choices over the in-scope cards, with the epics of every row.
Facets facets_of(const Inputs& inputs, const std::vector<Card>& in_scope_cards);

/// A lane's key and title.
using LaneHead = std::pair<std::string, std::string>;
/// The lanes in board order for the grouping: by key then title with the
/// unkeyed lane last (project), by board position (epic), as collected (none).
std::vector<LaneHead> order_lanes(LanesBy lanes, std::vector<LaneHead> heads, const OrderMap& order);

/// Node id to its `completed_at` text (empty when not a string); a later row wins.
using CompletionMap = std::unordered_map<std::string, std::string>;
CompletionMap completion_map(const Inputs& inputs);

/// Orders one cell's cards: "Done" by completion text, newest first; any other
/// column by board position. Stable in both.
void order_cell(std::vector<Card>& cards, std::string_view column, const CompletionMap& completion);

/// The notes in discussion order: the comment kinds oldest first, then the rest newest first.
std::vector<Note> order_notes(std::vector<Note> notes);

/// The board of the inputs for the query. Never fails: a `fatal` gives the
/// reduced board with that text last among its errors.
Board board(const Inputs& inputs, const Query& query);

}  // namespace jiv::backlog_model
