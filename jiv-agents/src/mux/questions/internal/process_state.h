#pragma once
// The index kick's process-wide state. The questions page is one file per
// project, and every view of this process reads the same one, so the spacing of
// its reads and the one-read-at-a-time rule are kept per process, not per view.

#include <atomic>
#include <cstdint>

namespace jiv::client::questions::internal {

/// When the last index read was started, in milliseconds since the epoch; 0 at start.
/// Written only by the client loop.
std::uint64_t& index_kicked_at_ms();
/// True while an index read runs; set by the kick, cleared by the read when it ends.
std::atomic<bool>& index_inflight();

}  // namespace jiv::client::questions::internal
