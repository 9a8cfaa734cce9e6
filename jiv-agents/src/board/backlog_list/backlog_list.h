#pragma once
// `jiv backlog list [<query>] [--json|-J] [--count] [--limit N]`: one query in
// the shared search language against the whole backlog, answered once, as a
// table, a JSON answer with the true total, or the count. Seven saved-set
// spellings of the verb belong to `jiv-agents`; `classify` declines them.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "board/backlog_list/sort_order.h"
#include "board/backlog_model/inputs.h"
#include "board/backlog_model/records.h"
#include "board/search_query/search_query.h"

namespace jiv::backlog_list {

using json_text::Json;

/// One match: the node's card and its row (none when the index has no row for it).
struct Hit {
  backlog_model::Card card;
  const Json* row = nullptr;
  /// The 15-key row of the JSON answer.
  Json json_row() const;
};

/// The hit's value for a sort field.
SortValue sort_value(SortField field, const Hit& hit);

/// The words after "backlog list" (invalid UTF-8 replaced) when the verb runs
/// here; none when the words are not `backlog list` or name a saved set.
std::optional<std::vector<std::string>> classify(std::span<const std::string> args);

/// The usage block, a blank line and the search language's node help.
std::string help_text();

/// How the hits are shown.
struct Output {
  bool json = false;
  bool count = false;
  std::optional<uint64_t> limit;
};

/// The answer to a parsed query over gathered inputs: every card the query
/// keeps (all of them for an empty query text), sorted when it names a sort,
/// printed as `output` says; the exit status.
int answer(backlog_model::Inputs& inputs, const search_query::Parsed& parsed, bool empty_query, const Output& output,
           std::ostream& out, std::ostream& err);

/// Runs the verb on the words `classify` returned; the exit status.
int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& words);

}  // namespace jiv::backlog_list
