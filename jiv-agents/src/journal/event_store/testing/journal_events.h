#pragma once
// Test helper: the events of some types a journal holds, read back as their
// type and data in journal order.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::event_store::testing {

/// The (type, data) of every event of `types` in `journal`, in order.
std::vector<std::pair<std::string, json_text::Json>> journal_events(const std::filesystem::path& journal,
                                                                    const std::vector<std::string>& types);

}  // namespace jiv::event_store::testing
