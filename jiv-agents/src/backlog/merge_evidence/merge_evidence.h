#pragma once
// A node's merge evidence: which pull requests its row names, and what a
// cross-check of those pull requests concluded.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "graph/nodes/node_ref.h"

namespace jiv::backlog::merge_evidence {

/// One pull request a node row names: its number and its URL when known.
using PrRef = node_ref::PrRef;

/// The row's references in order, each number once: `pr_number` (with a
/// non-blank `pr_url`), then each `additional_prs` entry's new integer
/// `number` (with its non-blank `url`).
std::vector<PrRef> node_pr_refs(const json_text::Json& row);

/// A pull request of the node is merged.
struct Merged {
  std::optional<std::string> url;  ///< the merged pull request's URL, when known
};
/// A pull request of the node is still open.
struct Open {
  std::optional<std::int64_t> number;
};
/// GitHub could not be read for reasons of availability.
struct ReadFailed {
  std::string detail, remedy;
};
/// No merged evidence was found.
struct Refused {
  std::string reason;                     ///< "no PR ref to evidence", "PR #{n}: no merged evidence" ...
  std::optional<std::string> read_error;  ///< a pull-request read that failed for another reason
  std::optional<std::string> remedy;
};

/// What a cross-check of a node's pull requests concluded.
using MergeEvidence = std::variant<Merged, Open, ReadFailed, Refused>;

}  // namespace jiv::backlog::merge_evidence
