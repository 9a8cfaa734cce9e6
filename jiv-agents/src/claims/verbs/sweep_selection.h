#pragma once
// Which claim records a sweep covers, chosen by key alone before anything is classified.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "claims/store/claim_record.h"

namespace jiv::claim_verbs {

/// The sweep's choice of records: exact keys win over a prefix, a prefix over
/// everything; with none of them only work claims (`node:` and `dispatch:`) are covered.
struct SweepSelection {
  std::set<std::string> keys;         ///< from --key, repeatable
  std::optional<std::string> prefix;  ///< from --prefix
  bool all = false;                   ///< from --all

  /// Whether the sweep covers the record.
  bool covers(const claims::ClaimRecord& record) const;
};

/// The records the selection covers, in their given order.
std::vector<claims::ClaimRecord> select_for_sweep(std::vector<claims::ClaimRecord> records,
                                                  const SweepSelection& selection);

}  // namespace jiv::claim_verbs
