#include "claims/verbs/sweep_selection.h"

#include <algorithm>

namespace jiv::claim_verbs {

bool SweepSelection::covers(const claims::ClaimRecord& record) const {
  const std::string& key = record.key;
  if (!keys.empty()) return keys.count(key) > 0;
  if (prefix) return key.starts_with(*prefix);
  if (all) return true;
  // Lane slots, flights, names and gates are plumbing; a default sweep reports work.
  return key.starts_with("node:") || key.starts_with("dispatch:");
}

std::vector<claims::ClaimRecord> select_for_sweep(std::vector<claims::ClaimRecord> records,
                                                  const SweepSelection& selection) {
  std::erase_if(records, [&](const claims::ClaimRecord& r) { return !selection.covers(r); });
  return records;
}

}  // namespace jiv::claim_verbs
