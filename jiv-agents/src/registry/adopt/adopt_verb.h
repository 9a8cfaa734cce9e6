#pragma once
// The `adopt` verb: makes a harness session addressable as an agent and prints
// the name of its registry row.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "home/paths/paths.h"

namespace jiv::adopt_identity {

/// The verb; the exit status (0 adopted or found, 2 usage, 13 not adopted).
int run_adopt(const std::vector<std::string>& words, const paths::AgentsHome& home);

/// The note on the adopted row's last activity that the verb prints.
std::string activity_note(const json_text::Json& row, const std::string& route, int64_t now_secs);

}  // namespace jiv::adopt_identity
