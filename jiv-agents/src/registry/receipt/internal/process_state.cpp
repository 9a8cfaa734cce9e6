/*
 * Keeps one remover for the process, null until assigned through the reference.
 */
#include "registry/receipt/internal/process_state.h"

namespace jiv::receipt::internal {

SurfaceRemover& surface_remover() {
  static SurfaceRemover remover = nullptr;
  return remover;
}

}  // namespace jiv::receipt::internal
