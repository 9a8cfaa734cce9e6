#pragma once
// The check-in data document: one beat's readings folded into the flat object
// the beat journals, compares with the next beat and prints under "data".

#include <string_view>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// The document of `readings` for `scope`: "scope", then each reading-backed
/// group of keys in its fixed order (absent when its reading failed or is
/// missing), then "coverage" and "readers_failed". Never fails.
Json build_data(const std::vector<Reading>& readings, std::string_view scope);

}  // namespace jiv::lead_checkin
