#pragma once
// The pull-request references of one backlog node row: its own `pr_number`
// first, then the further pull requests the node lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::org_board::prs {

using json_text::Json;

/// One pull request a node row refers to.
struct PrRef {
  std::int64_t number = 0;
  std::optional<std::string> url;  ///< the row's `pr_url` (or the entry's `url`) when a string
};

/// The row's references in order: `pr_number` when it is an integer (with
/// `pr_url`), then each `additional_prs` entry's integer `number` not seen
/// before. Anything that is not an object, or a number that is not a whole
/// number a signed 64-bit integer holds, gives no reference.
std::vector<PrRef> node_pr_refs(const Json& row);

/// The first of `node_pr_refs`, when there is one.
std::optional<std::int64_t> primary_pr(const Json& row);

}  // namespace jiv::org_board::prs
