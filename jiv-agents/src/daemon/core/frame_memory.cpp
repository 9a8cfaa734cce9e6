#include "daemon/core/frame_memory.h"

#include <malloc.h>

namespace jiv::daemon {

void map_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

std::shared_ptr<void> hold_frame_memory(size_t frame_bytes) {
  if (frame_bytes < kLargeFrame) return nullptr;
  static int token;
  return std::shared_ptr<void>(&token, [](void*) { ::malloc_trim(0); });
}

}  // namespace jiv::daemon
