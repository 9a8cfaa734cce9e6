#pragma once
// `jiv-agents org-fold` (also `team-fold`): the org fold of the given team
// entries printed as one line of JSON.

#include <ostream>
#include <string>
#include <vector>

namespace jiv::org_fold {

/// The verb over the words after its name: 0 with the document on `out`, 2 on
/// a bad argument and 1 when the graph cannot be read (one line on `err`).
int run_org_fold(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
/// The same on the process's standard streams.
int run_org_fold(const std::vector<std::string>& words);

}  // namespace jiv::org_fold
