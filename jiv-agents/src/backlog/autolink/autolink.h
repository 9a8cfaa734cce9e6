#pragma once
// The parent auto-link of a newly filed node: whether it hangs under an epic it
// clearly matches, under its filing team's epic, or nowhere yet, and the receipt
// lines that say so. This build does not decide yet: every node is exempt, so a
// filing keeps the parent it was given and prints no receipt.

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
/// team scope. Not built yet: "exempt" with no target and no candidates.
Resolution resolve(const json_text::Json& node, const std::vector<json_text::Json>& rows,
                   const std::optional<std::string>& team_scope = std::nullopt);

/// The title a receipt shows for `id`: the first row's with that id when it is a
/// non-empty text, else the id itself.
std::string title(const std::vector<json_text::Json>& rows, std::string_view id);

/// The receipt of a resolution for the node `id`, one text per line, in print order.
std::vector<std::string> receipt_lines(const Resolution& r, std::string_view id,
                                       const std::vector<json_text::Json>& rows);

}  // namespace jiv::backlog::autolink
