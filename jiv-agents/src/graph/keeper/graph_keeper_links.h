#pragma once
// Links between node rows: the symmetric `related` lists, and which rows carry
// a pull request.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store/graph_store.h"

namespace jiv::graph_keeper {

using graph_store::Json;
using graph_store::Rows;
using graph_store::StoreError;

/// The string members of a `related` value (duplicates collapsed); empty for a non-array.
std::set<std::string> link_set(const Json& related);
/// A link set as the sorted array of strings that rows store.
Json link_array(const std::set<std::string>& links);

/// Replaces the node's `related` list with `wanted`, keeping every peer's list
/// symmetric; refuses an unknown node or an added peer without a row, changing nothing.
Result<void, StoreError> set_related(Rows& rows, std::string_view node_id, const std::vector<std::string>& wanted);

/// True when the row carries pull request `number` (as `pr_number` or in
/// `additional_prs`), and when `repository` is given, through a URL of that repository.
bool node_carries_pr(const Json& row, std::uint64_t number, const std::optional<std::string>& repository);

/// The ids of the rows that carry the pull request, in row order; rows without a string id are skipped.
std::vector<std::string> carrier_ids(const Rows& rows, std::uint64_t number,
                                     const std::optional<std::string>& repository);

}  // namespace jiv::graph_keeper
