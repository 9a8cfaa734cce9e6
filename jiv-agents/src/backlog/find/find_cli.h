#pragma once
// `backlog find`: exact forms first (one node), then free text (every node
// whose title, slug and details hold all the words, open before done) or the
// full-text search's rank order; filters narrow it; archived nodes only when
// no live one answers.

#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::find_cli {

/// The filters; each compared exactly when given.
struct Filters {
  std::optional<std::string> domain, project, status, source_kind;
};

/// Runs the verb on the words after `find`; the exit code (0, 1, 2 or 3).
int run(const std::vector<std::string>& words);

/// The rows of `rows` the query names, in result order.
std::vector<json_text::Json> resolve_against(const std::vector<json_text::Json>& rows, const std::string& query,
                                             const std::optional<std::vector<std::string>>& fts_ids);
/// The rows whose title, slug and details hold every word of the query; open rows first.
std::vector<json_text::Json> search_entries(const std::vector<json_text::Json>& rows, const std::string& query);
/// Whether the row passes every given filter; a row without a `source_kind` is "organic".
bool passes_filters(const json_text::Json& row, const Filters& filters);
/// A copy with the node model's 75 keys first, in their order, missing ones filled.
json_text::Json model_order(const json_text::Json& value);

}  // namespace jiv::backlog::find_cli
