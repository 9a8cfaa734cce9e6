#include "daemon/core/frame_memory.h"
#include "daemon/core/internal/process_state.h"

#include <malloc.h>

#include <new>

namespace jiv::daemon {

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

std::shared_ptr<void> hold_frame_memory(size_t frame_bytes) noexcept {
  if (frame_bytes < kLargeFrame) return nullptr;
  try {
    return std::shared_ptr<void>(core_internal::frame_token(), [](void*) { ::malloc_trim(0); });
  } catch (const std::bad_alloc&) {
    // Trimming is a courtesy: with no room for the token the frame is served
    // all the same, and the next large frame gives the memory back.
    return nullptr;
  }
}

}  // namespace jiv::daemon
