#pragma once
// The walks of one merge decision: the preview, which runs every gate it can
// and collects each reason the PR cannot merge now without acting, and the
// observed decision, which stops at the first gate that blocks and otherwise
// merges, arms or only authorizes.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "merge/authorized_merge/authorized_merge.h"

namespace jiv::authorized_merge {

/// No blocker (with the coverage gate's note for the receipt), or the blockers in walk order.
struct PreviewClear {
  std::optional<std::string> coverage_note;
};
using PreviewVerdict = std::variant<PreviewClear, std::vector<Blocker>>;

/// Every blocker of the PR, its answers given in the request standing in for
/// their probes. Its only act is the disarm of a held PR's auto-merge.
PreviewVerdict preview_walk(const Probes& probes, const Request& request, const PrFacts& facts);

}  // namespace jiv::authorized_merge
