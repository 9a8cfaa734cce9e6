#pragma once
// Readers of the row-query members a store request carries: the node filter
// and a list of field names, each refused with a description of what is wrong.

#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "graph/model/api.h"

namespace jiv::graph_keeper {

/// The node filter of a JSON object; unknown members are ignored.
Result<backlog::api::NodeFilter, std::string> read_node_filter(const json_text::Json& v);
/// A JSON array of strings.
Result<std::vector<std::string>, std::string> read_string_list(const json_text::Json& v);

}  // namespace jiv::graph_keeper
