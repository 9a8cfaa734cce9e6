#pragma once
// The store client's process-wide state.

#include <atomic>

namespace jiv::store_client::internal {

/// The socket read and write limit in milliseconds. It is a variable only so the
/// client's own tests can see a silent keeper fail without waiting the full 30 s.
inline std::atomic<int> io_timeout_ms{30000};

}  // namespace jiv::store_client::internal
