#include "base/parallel/internal/process_state.h"

namespace jiv::slices::internal {

KeptThreads& kept_threads() {
  static KeptThreads* kept = new KeptThreads;  // never destroyed: its threads wait on it at exit
  return *kept;
}

}  // namespace jiv::slices::internal
