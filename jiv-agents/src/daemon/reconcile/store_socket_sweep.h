#pragma once
// The start-up removal of what dead graph store keepers leave behind: store
// sockets nobody listens on, in the state directory and the per-user store
// directory, and seat locks whose socket is gone and that nobody holds.

#include <cstddef>
#include <filesystem>
#include <utility>

#include "daemon/context/context.h"

namespace jiv::reconcile {

/// Sweeps both roots once; (store sockets removed, seat locks removed). Never fails.
std::pair<size_t, size_t> store_socket_sweep(const paths::AgentsHome& home, const daemon::Emitter& emitter);

/// The same over the two roots given (tests).
std::pair<size_t, size_t> store_socket_sweep_in(const std::filesystem::path& state_dir,
                                                const std::filesystem::path& store_dir, const daemon::Emitter& emitter);

}  // namespace jiv::reconcile
