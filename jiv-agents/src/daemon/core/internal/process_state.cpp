/*
 * Hands out the address of one function-local static, valid until exit.
 */
#include "daemon/core/internal/process_state.h"

namespace jiv::daemon::core_internal {

void* frame_token() {
  static int token;
  return &token;
}

}  // namespace jiv::daemon::core_internal
