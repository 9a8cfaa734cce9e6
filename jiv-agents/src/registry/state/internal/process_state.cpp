#include "registry/state/internal/process_state.h"

namespace jiv::state::internal {

store_conn::KeptConns& kept_conn() {
  thread_local store_conn::KeptConns kept(store_conn::Proof::Untouched, 1);
  return kept;
}

}  // namespace jiv::state::internal
