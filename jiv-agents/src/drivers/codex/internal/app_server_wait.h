#pragma once
// The deadline-bounded forms of the app-server exchange, for operations of this
// area that bound a whole exchange (delivery): a wait that runs out is told apart
// from the exchange's own failures.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "drivers/codex/codex_inject.h"

namespace jiv::codex_inject::internal {

struct TimedOut {};
using WaitResult = std::variant<std::string, ReviewStartError, TimedOut>;

/// read_until_id, giving up at `deadline` (none: no limit).
WaitResult wait_for_id(AppServerConn& conn, const Json& id,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

/// connect_app_server with its limit as a deadline; "timeout" when it passes.
Result<AppServerConn, ReviewStartError> connect_within(const std::filesystem::path& socket,
                                                       std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace jiv::codex_inject::internal
