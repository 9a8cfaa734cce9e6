#pragma once
// Memory that a large frame took is given back to the system once the frame
// is served: the allocator otherwise keeps the freed pages of every arena
// that a 16 MiB frame and its decoded value passed through.

#include <cstddef>
#include <memory>

namespace jiv::daemon {

/// Frames from this size on give their memory back once served.
inline constexpr size_t kLargeFrame = size_t{1} << 20;

/// Gives every block of 256 KiB or more a mapping of its own, returned to the
/// system the moment it is freed. The allocator would otherwise raise that
/// threshold after the first large free, and later 16 MiB buffers would come
/// from arenas that keep their pages. Process-wide; the daemon sets it once
/// before it serves.
void map_large_blocks();

/// A token to hold while a frame's buffers live (none for a small frame); when
/// its last holder lets go, the freed memory is returned to the system.
std::shared_ptr<void> hold_frame_memory(size_t frame_bytes) noexcept;

}  // namespace jiv::daemon
