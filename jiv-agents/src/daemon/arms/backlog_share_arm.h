#pragma once
// The backlog share tick: while backlog sharing is on, the daemon flushes the
// local outbox to the shared primary and pulls the primary's changes every 5 s,
// whether or not anything was written here, so a machine that only reads its
// backlog still sees the others' writes.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "base/result/result.h"
#include "daemon/arms/arm_rows.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::backlog_share_arm {

/// The least time between two run starts.
inline constexpr std::chrono::seconds kPeriod{5};

/// One sharing step over the backlog's anchor path: nothing, or the error text.
using Step = std::function<Result<void, std::string>(const std::filesystem::path& graph_path)>;

/// One run: nothing when sharing is off (`share` holds no client) or the setting
/// is broken (one "backlog-share: {error}" line per `warned`); else the flush,
/// then the sync whether or not the flush went through, each failure a line.
void run_with(const daemon_arms::StoreSetting& share, std::atomic<bool>& warned, std::ostream& err,
              const std::filesystem::path& graph_path, const Step& flush, const Step& sync);

/// The arm's body: the process's share setting, the backlog's own flush and sync.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::backlog_share_arm
