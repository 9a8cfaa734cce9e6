#pragma once
// What the daemon's periodic arms share: the agents home made owner-only before
// a file of theirs is written into it, their tick rows journaled as the
// control-plane views read them, and the one line a broken remote store
// setting earns per process.

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "journal/store_remote/store_remote.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::daemon_arms {

/// Creates the agents home with its parents and narrows it to 0700; errors are ignored.
void ensure_home(const paths::AgentsHome& home);

/// Appends one `control_plane_tick` row (scheduler "daemon") to the home's
/// journal and the one above it; a failed append is ignored.
void journal_tick(const paths::AgentsHome& home, const std::string& arm, std::uint64_t acted,
                  const std::optional<std::string>& skip_reason, const std::optional<std::string>& detail,
                  std::uint64_t interval_s);

/// The remote store setting as `store_remote::configured` answers it.
using StoreSetting = Result<std::optional<store_remote::Remote>, store_remote::RemoteError>;

/// The client when a store is configured; none when there is none, or when the
/// setting is broken, which prints "{prefix}: {error}" the first time `warned`
/// is seen clear.
std::optional<store_remote::Remote> store_or_warn(const StoreSetting& setting, std::string_view prefix,
                                                  std::atomic<bool>& warned, std::ostream& err);

}  // namespace jiv::daemon_arms
