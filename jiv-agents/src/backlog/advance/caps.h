#pragma once
// What a drain reads before and during its walk: every node row, the ready
// frontier of a scope, the room the fleet and its provider lanes have, and
// whether one more dispatch of a node fits into that room.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::backlog::advance_verb {

using Json = nlohmann::ordered_json;

/// The room of one drain: the fleet's, each lane's, and the dispatches counted per lane.
struct Budget {
  std::optional<std::string> binding;  ///< the lane with the least room
  std::int64_t fleet = 0;
  std::map<std::string, std::int64_t> vendor_remaining;
  std::map<std::string, std::int64_t> dispatched_by_vendor;
  bool operator==(const Budget&) const = default;
};

/// Whether one more dispatch of a node fits.
struct CapVerdict {
  std::optional<std::string> vendor;
  bool capped = false;
  std::optional<std::int64_t> headroom;
  bool operator==(const CapVerdict&) const = default;
};

/// Every node row of the backlog's graph, or the store's error text.
Result<std::vector<Json>, std::string> rows();

/// The ready rows of one pass in selection order (only descendants of `scope` when given), or the error text.
Result<std::vector<Json>, std::string> ready(const std::vector<Json>& rows, const std::optional<std::string>& project,
                                             const std::optional<std::string>& scope);

/// The budget a spawn gate probe answer gives.
Budget budget_from_answer(const Json& answer);
/// The budget now, from the spawn gate's probe; never fails.
Budget budget();

/// The provider lane the node would spawn on, when it can be worked out.
std::optional<std::string> node_vendor(const Json& node, const std::optional<std::string>& model,
                                       const std::optional<std::string>& provider);
/// The verdict for a node on `vendor` after `dispatched` dispatches of this drain.
CapVerdict cap_verdict_for(const std::optional<std::string>& vendor, const Budget& budget, std::int64_t dispatched);
/// The verdict for `node`: the fleet first, then its lane (else the tightest lane).
CapVerdict cap_verdict(const Json& node, const Budget& budget, std::int64_t dispatched,
                       const std::optional<std::string>& model, const std::optional<std::string>& provider);

}  // namespace jiv::backlog::advance_verb
