#pragma once
// The warning node filing prints after a write: the existing nodes most like the
// new one, so a duplicate is consolidated rather than kept.

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::create_cli {

/// The dedup warning's lines for `new_id` among `rows` (each row's status as
/// given), empty when no node is similar enough.
std::string similar_nodes_warning(const json_text::Json& new_row, const std::vector<json_text::Json>& rows,
                                  std::string_view new_id);

/// Prints `similar_nodes_warning` on standard error.
void warn_similar_nodes(const json_text::Json& new_row, const std::vector<json_text::Json>& rows,
                        std::string_view new_id);

}  // namespace jiv::backlog::create_cli
