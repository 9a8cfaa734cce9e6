#pragma once
// Every finalized session is entered in the front end's cost ledger: its cost
// is asked for first, then the session is registered with its termination
// reason and that cost when one came back.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "session/finalize/front_end.h"

namespace jiv::finalize {

/// Reads the cost (when `cost_key` is not empty) and registers the session with
/// `manifest` and `reason`, each run in `project` at most `limit`. A failed cost
/// read is printed and the register runs without a cost; the error is the
/// register's failure text.
Result<void, std::string> write_ledger_record(const std::filesystem::path& project, std::string_view manifest,
                                              std::string_view cost_key, std::string_view reason,
                                              std::chrono::milliseconds limit = kModuleStepLimit);

}  // namespace jiv::finalize
