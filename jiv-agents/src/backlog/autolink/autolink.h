#pragma once
// The parent auto-link of a newly filed node: whether it hangs under an epic it
// clearly matches, under its filing team's epic, or nowhere yet, and the receipt
// lines that say so. A failure to read the registry or the caller's identity only
// takes the team away; nothing here fails a filing.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backlog/relatedness/relatedness.h"
#include "base/json_text/json_text.h"

namespace jiv::backlog::autolink {

/// The outcome of one decision.
struct Resolution {
  std::vector<relatedness::Candidate> candidates;  ///< best first, at most three
  std::string reason;
  std::optional<std::string> target;  ///< the epic the node should hang under
  std::string kind;                   ///< "exempt", "linked", "team", "suggest" or "orphan"
  double score = 0.0;                 ///< the linked epic's score, else 0
  bool operator==(const Resolution&) const = default;
};

/// The decision for `node` among `rows` (the node among them) under an optional
/// team scope; without one, the calling session's own.
Resolution resolve(const json_text::Json& node, const std::vector<json_text::Json>& rows,
                   const std::optional<std::string>& team_scope = std::nullopt);

/// Whether the best of `candidates` (best first) is clear enough to link: at
/// least 0.55 and ahead of the second (0 when alone) by at least 0.2.
bool clear_best(const std::vector<relatedness::Candidate>& candidates);

/// With no clear epic among `candidates`: the team's epic, else "suggest" with
/// the candidates, else "orphan".
Resolution team_or_orphan(const json_text::Json& node, const std::vector<json_text::Json>& rows,
                          const std::optional<std::string>& team_scope,
                          const std::vector<relatedness::Candidate>& candidates);

/// The live epic a scope of exactly one id names, else none.
std::optional<std::string> team_epic_from_scope(std::string_view scope, const std::vector<json_text::Json>& rows);

/// The `role_scope` of the calling session's registry row, if any.
std::optional<std::string> current_team_scope();

/// Status exactly "done", "deferred" or "superseded".
bool is_retired(const json_text::Json& row);

/// The row of an id, or null: a by-id table the caller keeps.
using RowLookup = std::function<const json_text::Json*(std::string_view id)>;

/// Whether following `parent` from the row reaches an epic (false on a loop).
bool has_epic_ancestor(const json_text::Json& row, const std::map<std::string, json_text::Json>& by_id);
/// As above, the rows found through `find` rather than copied into a table.
bool has_epic_ancestor(const json_text::Json& row, const RowLookup& find);

/// A live task or feature, not marked `orphan_ok`, with no epic above it.
bool is_orphan(const json_text::Json& row, const std::map<std::string, json_text::Json>& by_id);
/// As above, the rows found through `find`.
bool is_orphan(const json_text::Json& row, const RowLookup& find);

/// The title a receipt shows for `id`: the first row's with that id when it is a
/// non-empty text, else the id itself.
std::string title(const std::vector<json_text::Json>& rows, std::string_view id);

/// The receipt of a resolution for the node `id`, one text per line, in print order.
std::vector<std::string> receipt_lines(const Resolution& r, std::string_view id,
                                       const std::vector<json_text::Json>& rows);

}  // namespace jiv::backlog::autolink
