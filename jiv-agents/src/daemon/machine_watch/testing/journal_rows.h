#pragma once
// The rows of chosen types a journal holds, wherever it keeps them, for the
// tests of the tick.

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::machine_watch::testing {

/// The envelopes of `types` in `journal`, in journal order.
std::vector<json_text::Json> journal_rows(const std::filesystem::path& journal, const std::vector<std::string>& types);

}  // namespace jiv::machine_watch::testing
