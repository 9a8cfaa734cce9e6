#pragma once
// The nodes whose merged pull request a later merged pull request reverted.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::drift_scan {

using json_text::Json;

struct RevertHit {
  std::string node_id;
  std::int64_t revert_pr = 0;
  bool operator==(const RevertHit&) const = default;
};

/// For each PR row titled "Revert ..." whose body says "reverts #N" (or
/// "reverts owner/repo#N" of its own repository), the one node carrying PR N
/// in that repository and not yet marked reverted; each node once.
std::vector<RevertHit> detect_reverted_nodes(const std::vector<Json>& pr_rows, const std::vector<Json>& nodes);

}  // namespace jiv::backlog::drift_scan
