#pragma once
// The host's load as the daemon's machine watch last sampled it, for one line
// of the check-in page.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::lead_checkin_machine {

/// The newest sample across `journals`: measured when at most an hour old,
/// else unmeasured (with its age when it has one). Never fails.
json_text::Json newest_reading(const std::vector<std::filesystem::path>& journals);
json_text::Json newest_reading_at(const std::vector<std::filesystem::path>& journals,
                                  std::chrono::system_clock::time_point now);

/// "machine: N processes, swap U of T GB (As old)", or "machine: unmeasured".
std::string beat_line(const json_text::Json& value);

}  // namespace jiv::lead_checkin_machine
